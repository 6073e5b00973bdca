// How the process's allocator gives large blocks back to the system.
#pragma once

#include <cstddef>

namespace morwick::process {

// Blocks of this size and more are mapped on their own and unmapped when freed.
inline constexpr size_t kLargeAllocationBytes = 128 << 10;

// Makes every allocation of kLargeAllocationBytes or more a mapping of its own, given
// back when freed. Left alone, the allocator raises that bound to the largest block
// freed so far and serves later blocks below it from its heaps, which keep the memory:
// one request of several megabytes (headers reach 1 MiB, bodies 8 MiB, gRPC messages
// 4 MiB) would leave the process that much larger for good. Call once at start, before
// other threads run. Does nothing under an allocator that ignores the setting (the
// sanitizers').
void ReturnLargeAllocations();

}  // namespace morwick::process
