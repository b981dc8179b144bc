#include "vl_agent/runtime/heap.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vl_agent::runtime {

void pin_heap_thresholds() {
#if defined(__GLIBC__)
  // Setting either also stops glibc from moving them as blocks come and go.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapMmapThreshold));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapTrimThreshold));
#endif
}

void release_free_heap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace vl_agent::runtime
