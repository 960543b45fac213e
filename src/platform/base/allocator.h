// Settings of the C allocator for a program that moves bulk data, and large
// buffers the kernel may back with huge pages.
#pragma once

#include <cstddef>

#include "platform/base/bytes.h"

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

// `size` zero bytes whose fresh pages the kernel may back with huge pages,
// where it offers them on request: a buffer of tens of megabytes is then
// faulted in with tens of faults instead of thousands. For large buffers
// that are filled once and kept. The zeroing faults the buffer in: make it
// off the loop.
Bytes zeroed_large_buffer(size_t size);

}  // namespace platform
