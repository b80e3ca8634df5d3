#include "core/heap.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zorv::heap {

void keep_large_blocks_mapped() noexcept {
#if defined(__GLIBC__)
  // Either setting ends glibc's raising of both thresholds.
  (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBlockBytes));
  (void)::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kMappedBlockBytes));
#endif
}

void return_free_memory() noexcept {
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
}

}  // namespace zorv::heap
