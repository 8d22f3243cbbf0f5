// The heap allocations of a benchmark program, counted by the replaced global operator new, so that a
// benchmark can report allocations per operation.
#pragma once

#include <cstdint>

namespace vaskor::bench {

// Calls of operator new since the program started.
int64_t AllocationCount();

}  // namespace vaskor::bench
