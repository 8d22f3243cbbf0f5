// The heap's thresholds for giving memory back. Invariant: set once per process, and only raised.
#include <malloc.h>

#include <mutex>

#include "platform/os/heap.h"

namespace vaskor {
namespace {

// Blocks up to this size come from the heap; larger ones are mapped apart and unmapped when freed.
constexpr int kMappedFrom = 4 << 20;
// Free memory at the top of a heap is handed back to the system only beyond this much.
constexpr int kTrimBeyond = 16 << 20;

}  // namespace

void KeepFreedHeapMemory() {
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, kMappedFrom);
    mallopt(M_TRIM_THRESHOLD, kTrimBeyond);
  });
}

}  // namespace vaskor
