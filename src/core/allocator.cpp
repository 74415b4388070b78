#include "core/allocator.hpp"

#include <malloc.h>

namespace kestrune::core {

void tune_allocator() {
    // Freed memory above the heap's top is returned only beyond this much...
    mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
    // ...and the heap grows by this much beyond a request, so small steps do not each call brk.
    mallopt(M_TOP_PAD, 1024 * 1024);
    // Setting the trim threshold fixes the mapping threshold too (glibc stops adapting it): blocks
    // from 128 KiB (a store's page cache, a large answer) up to this size come from the heap.
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
}

}  // namespace kestrune::core
