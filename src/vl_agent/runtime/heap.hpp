// The process heap's settings, fixed once by vl-agent at start, before any thread
// allocates (main thread only), and the release of free heap memory to the system
// (any thread, best run off the engine task: it walks every arena).
#pragma once

#include <cstddef>

namespace vl_agent::runtime {

// Blocks up to this size come from the heap rather than their own mapping: a screen frame,
// a file chunk and their JSON texts stay well below it and are reused frame after frame.
// Larger blocks, one-off by nature (a hub frame near its 16 MiB limit), get a mapping of
// their own that goes back to the system when freed.
inline constexpr std::size_t kHeapMmapThreshold = std::size_t{8} << 20;
// Freed memory at the top of the heap is returned to the system only beyond this: above
// the few frames in flight, so their coming and going does not shrink and regrow it.
inline constexpr std::size_t kHeapTrimThreshold = std::size_t{16} << 20;

// Bounds glibc's arenas and pins its mmap and trim thresholds (no-op elsewhere): left to
// itself, glibc keeps an arena per busy thread, and maps and unmaps, or trims and regrows,
// the heap for every multi-megabyte frame, paying page faults on each one.
void pin_heap_thresholds();

// Gives the free pages of every heap arena back to the system (no-op without glibc). The
// thresholds only trim the top of a heap; what a large message left free below it stays
// resident until this runs.
void release_free_heap();

}  // namespace vl_agent::runtime
