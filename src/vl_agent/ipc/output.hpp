// Writing the local channel's event lines. Every line is formed, written and flushed while
// the process-wide output lock is held, so lines of the main thread and of the event
// forwarder never interleave. Any thread.
#pragma once

#include <cstdio>

#include "vl_agent/ipc/messages.hpp"

namespace vl_agent::ipc {

// Writes the event as one line on standard output; a failed write or flush is ignored.
void emit(const Out& event);

// The same on another stream (tests), under the same lock.
void emit_to(std::FILE* stream, const Out& event);

}  // namespace vl_agent::ipc
