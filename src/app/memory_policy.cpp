#include "app/memory_policy.h"

// <cstdlib> pulls in the C library's feature macros: without a libc header first,
// __GLIBC__ is not yet defined and the policy below compiled to nothing.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace layova {

// Blocks up to this size come from the heap instead of their own mapping, so a freed
// layer buffer is reused by the next layer rather than unmapped and faulted in again.
// Measured on the corpus bench: median sum 1721 -> 883 ms; a 4000 x 3000 x 8-layer
// document 3.79 -> 2.85 s (at 256 MB). Raised to 1 GB for the layers of very large
// documents (a 16000 x 12000 x 8-layer PSB: 104 -> 62 ms per megapixel, peak 4.8 ->
// 5.8 GB): their buffers of several hundred MB were faulted in afresh for every layer.
constexpr int kMmapThresholdBytes = 1 << 30;
// The heap's top is given back to the system only past this much free memory; after a
// very large reply the program gives back all it can (release_free_memory).
constexpr int kTrimThresholdBytes = 1 << 30;
// One heap for every thread. The server answers each request on a thread of its own,
// and with a heap per thread each import faulted in the buffers of its layers anew
// instead of reusing the last import's. Measured on the 4000 x 3000 x 8-layer document
// through "/parse": page faults per import 22000 -> 7000, CPU 3.3 -> 2.9 s, peak
// resident 470 -> 293 MB over three imports. Small blocks still come from each
// thread's own cache (tcache) without taking the heap's lock.
constexpr int kArenaCount = 1;

void apply_memory_policy() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
  mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
  mallopt(M_ARENA_MAX, kArenaCount);
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace layova
