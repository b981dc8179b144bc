#include "vl_agent/startup.hpp"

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

}  // namespace vl_agent::startup
