// Storage for columns that grow large: whole pages from the kernel.
//
// Contract: a buffer of this pool is an ordinary arrow::MemoryPool allocation
// and may be freed on any thread, at any time, by whoever drops its last
// reference (tables handed to Python outlive the sets that made them, and
// live until interpreter exit). Growing keeps the bytes; on Linux it remaps
// the pages without copying them, and freeing returns them to the kernel at
// once. The pool keeps no cache and no lock, and is never destroyed.
//
// Elsewhere, or built with KVAR_STREAM_PORTABLE_POOL, it is Arrow's plain
// system allocator: growing copies, and nothing is made resident ahead.
#pragma once

#include <cstddef>
#include <cstdint>

namespace arrow {
class MemoryPool;
}

arrow::MemoryPool *mapped_memory_pool();

size_t page_size();

// Asks for the pages of [begin, begin + length) of a buffer of this pool to
// be made resident now, in one call instead of a fault per page. False when
// the system cannot (an older kernel, no memory for now, the portable pool):
// the writes then fault the pages in as usual.
bool populate_pages(uint8_t *begin, size_t length);
