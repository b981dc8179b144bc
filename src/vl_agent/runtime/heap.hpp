// The process heap's settings, fixed once by vl-agent at start, before any thread
// allocates. Main thread only.
#pragma once

#include <cstddef>

namespace vl_agent::runtime {

// Blocks up to this size come from the heap rather than their own mapping: a
// screen frame and its JSON text stay well below it.
inline constexpr std::size_t kHeapMmapThreshold = std::size_t{32} << 20;
// Freed memory at the top of the heap is returned to the system only beyond this.
inline constexpr std::size_t kHeapTrimThreshold = std::size_t{64} << 20;

// Pins glibc's mmap and trim thresholds (no-op elsewhere): left to itself,
// glibc maps and unmaps, or trims and regrows, the heap for every multi-megabyte
// frame, paying page faults on each one.
void pin_heap_thresholds();

}  // namespace vl_agent::runtime
