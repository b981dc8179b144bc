/*
 * Picks the run mode from the copied command line and closes the process to dumps and tracing.
 */
#include "vl_agent/startup.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <algorithm>

namespace vl_agent::startup {

Mode choose_mode(std::span<const std::string> args) {
  return std::ranges::find(args, kIpcArgument) != args.end() ? Mode::Ipc : Mode::Window;
}

std::vector<std::string> process_args(int argc, char** argv) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

void protect_process() {
  ::prctl(PR_SET_DUMPABLE, 0);
  // The hard limit is zero too, so an unprivileged process cannot raise it again.
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
}

}  // namespace vl_agent::startup
