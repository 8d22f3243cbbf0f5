// Replaces the global allocation functions of every benchmark program with counting ones.
// Kept out of line: inlined into a delete expression, the call of free would look mismatched to the
// compiler.
#include "bench/alloccount.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<int64_t> allocations{0};
}  // namespace

[[gnu::noinline]] void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* block) noexcept {
  std::free(block);
}
[[gnu::noinline]] void operator delete(void* block, std::size_t) noexcept {
  std::free(block);
}

namespace vaskor::bench {

int64_t AllocationCount() {
  return allocations.load(std::memory_order_relaxed);
}

}  // namespace vaskor::bench
