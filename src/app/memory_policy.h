// How the process asks the C library for memory: imports allocate and free buffers of
// tens of megabytes per layer, and handing each back to the system (and faulting it in
// anew for the next layer) cost more time than decoding and encoding them.
#pragma once

namespace layova {

// Keeps large freed blocks in the heap for reuse (glibc); no effect elsewhere. Called
// once at start, before any other thread exists.
void apply_memory_policy();

// Gives the heap's free memory back to the system (glibc); no effect elsewhere. Called
// when a very large reply is gone, so that its document's buffers do not stay
// resident while the program waits for the next one.
void release_free_memory();

}  // namespace layova
