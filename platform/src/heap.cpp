#include "platform/heap.hpp"

#include <malloc.h>

namespace velmora::platform {

void keep_large_blocks_out_of_heap() {
  // A fixed threshold: glibc's own rises with every large block freed, up to 32 MiB, and blocks
  // below it stay in the heap.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

void return_free_heap() {
  ::malloc_trim(0);
}

}  // namespace velmora::platform
