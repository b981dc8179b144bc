#include "vl_agent/runtime/thread_name.hpp"

#include <pthread.h>

namespace vl_agent::runtime {

void set_thread_name(const char* name) {
  // Only a name too long could fail, and the template rules that out; an unnamed thread would
  // still work.
  (void)::pthread_setname_np(::pthread_self(), name);
}

}  // namespace vl_agent::runtime
