#include "vl_agent/runtime/heap.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vl_agent::runtime {

#if defined(__GLIBC__)
namespace {

// glibc gives a thread that finds the arenas busy one of its own, up to eight per processor,
// and each keeps what its thread's bursts left free (up to the trim threshold) out of the
// others' reach. A dozen threads allocate here, few of them at once, and the per-thread
// caches serve small blocks without a lock: two arenas are enough.
constexpr int kHeapArenas = 2;

}  // namespace
#endif

void pin_heap_thresholds() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, kHeapArenas);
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
