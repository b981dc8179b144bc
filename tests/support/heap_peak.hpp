// The most heap memory live at once while a piece of code runs, and whether memory
// it freed still held a given text, seen through the address sanitizer's allocation
// hooks (every malloc and operator new of the process). Only sanitizer builds can
// see; elsewhere a test skips. Not for concurrent use: the hooks see every thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VL_TEST_HEAP_HOOKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VL_TEST_HEAP_HOOKS 1
#endif

#ifdef VL_TEST_HEAP_HOOKS
// GCC ships no allocator header; the runtime has these in both compilers.
extern "C" {
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
}
#endif

namespace vl_test {

namespace heap_detail {
inline std::atomic<bool> counting{false};
// Signed: blocks from before the count began may be freed during it.
inline std::atomic<std::int64_t> live{0};
inline std::atomic<std::int64_t> peak{0};
inline std::atomic<bool> watching{false};
inline std::string_view watched;
inline std::atomic<bool> freed_watched{false};

#ifdef VL_TEST_HEAP_HOOKS
inline void on_malloc(const volatile void*, std::size_t size) {
  if (!counting.load(std::memory_order_relaxed)) return;
  const auto n = static_cast<std::int64_t>(size);
  const std::int64_t now = live.fetch_add(n, std::memory_order_relaxed) + n;
  std::int64_t seen = peak.load(std::memory_order_relaxed);
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

inline void on_free(const volatile void* p) {
  if (p == nullptr) return;
  if (watching.load(std::memory_order_relaxed)) {
    // Still readable here: the hook runs before the block is poisoned.
    const void* block = const_cast<const void*>(p);
    if (::memmem(block, __sanitizer_get_allocated_size(p), watched.data(), watched.size()) != nullptr)
      freed_watched = true;
  }
  if (!counting.load(std::memory_order_relaxed)) return;
  live.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(p)), std::memory_order_relaxed);
}

inline bool install() {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  return installed;
}
#endif
}  // namespace heap_detail

// The peak of heap bytes allocated during `f` above what was live before it,
// or none when this build cannot count.
template <class F>
std::optional<std::size_t> heap_peak_during(F&& f) {
#ifdef VL_TEST_HEAP_HOOKS
  if (!heap_detail::install()) return std::nullopt;
  heap_detail::live = 0;
  heap_detail::peak = 0;
  heap_detail::counting = true;
  f();
  heap_detail::counting = false;
  return static_cast<std::size_t>(heap_detail::peak.load());
#else
  (void)f;
  return std::nullopt;
#endif
}

// Whether a heap block freed during `f` still held `text` when it was freed, or none
// when this build cannot see. `text` itself must not live in memory freed during `f`.
template <class F>
std::optional<bool> freed_holding(std::string_view text, F&& f) {
#ifdef VL_TEST_HEAP_HOOKS
  if (!heap_detail::install() || text.empty()) return std::nullopt;
  heap_detail::watched = text;
  heap_detail::freed_watched = false;
  heap_detail::watching = true;
  f();
  heap_detail::watching = false;
  return heap_detail::freed_watched.load();
#else
  (void)text;
  (void)f;
  return std::nullopt;
#endif
}

}  // namespace vl_test
