// Settings of the C allocator for a program that moves bulk data.
#pragma once

namespace platform {

// Keeps large buffers in the heap instead of mapping each one afresh, and
// freed memory there for reuse instead of handing it back at once. Bulk
// transfers allocate and free buffers of about a megabyte per segment and
// per batch, on several threads; by default each becomes its own mapping,
// so that every byte written to it first costs a page fault, and that cost
// exceeds the work done on the bytes. Memory at rest stays bounded: the
// heap is trimmed once more than 64 MiB of it is free, and there are at
// most two heaps. Call it first thing in main(), before any thread starts.
void tune_allocator();

}  // namespace platform
