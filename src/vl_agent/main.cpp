// The process entry: chooses the mode before anything else and hands the process over.
#include <csignal>
#include <string>
#include <vector>

#include "vl_agent/ipc/driver.hpp"
#include "vl_agent/runtime/heap.hpp"
#include "vl_agent/runtime/process_registry.hpp"
#include "vl_agent/startup.hpp"
#include "vl_agent/ui/window_mode.hpp"

int main(int argc, char** argv) {
  vl_agent::runtime::pin_heap_thresholds();  // before any thread allocates: it bounds the arenas
  vl_agent::startup::protect_process();
  vl_agent::runtime::adopt_orphans();
  vl_agent::runtime::kill_all_on_termination_signals();
  // A closed standard output or error must not end the agent through a write on it.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args = vl_agent::startup::process_args(argc, argv);
  if (vl_agent::startup::choose_mode(args) == vl_agent::startup::Mode::Ipc) return vl_agent::ipc::main(args);
  return vl_agent::ui::window_main(args);
}
