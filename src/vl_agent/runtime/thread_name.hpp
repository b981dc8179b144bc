// Names the calling thread, so that `top -H` and /proc show which of the agent's threads is
// busy. Called first thing in the body of every thread the agent starts; any thread.
#pragma once

#include <cstddef>

namespace vl_agent::runtime {

// The kernel keeps 15 bytes of a thread's name (and the terminating zero).
inline constexpr std::size_t kMaxThreadName = 15;

void set_thread_name(const char* name);

// Takes literals only, so a name too long for the kernel fails to compile instead of being
// refused at run time.
template <std::size_t N>
void name_this_thread(const char (&name)[N]) {
  static_assert(N - 1 <= kMaxThreadName, "thread names have at most 15 characters");
  set_thread_name(name);
}

}  // namespace vl_agent::runtime
