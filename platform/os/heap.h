// How this process's heap keeps the memory its blocks give back. Invariant: what a heap keeps beyond the
// blocks in use stays bounded (by the trim threshold of os_heap.cpp).
#pragma once

namespace vaskor {

// For a server whose connections take and give back blocks of tens to hundreds of kilobytes at every
// request: freed memory stays in the heap for the next request instead of going back to the system and
// being faulted in again, and such blocks come from the heap, not from mappings of their own. Idempotent.
void KeepFreedHeapMemory();

}  // namespace vaskor
