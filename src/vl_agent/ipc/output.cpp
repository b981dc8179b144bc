#include "vl_agent/ipc/output.hpp"

#include <mutex>
#include <string>

namespace vl_agent::ipc {

namespace {

std::mutex& output_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

void emit_to(std::FILE* stream, const Out& event) {
  std::string line = write_event(event);
  line.push_back('\n');
  const std::lock_guard lock(output_lock());
  // Failures are ignored: the front end may have gone, and the channel carries on.
  (void)std::fwrite(line.data(), 1, line.size(), stream);
  (void)std::fflush(stream);
}

void emit(const Out& event) {
  emit_to(stdout, event);
}

}  // namespace vl_agent::ipc
