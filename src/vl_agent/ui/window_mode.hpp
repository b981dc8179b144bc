// Window mode of the process: installs the log output, has the host (host.hpp) build what
// the engine and the window share and start the engine, starts the first update check, runs
// the window on the main thread until it closes, then has the host shut down. Main thread only.
#pragma once

#include <span>
#include <string>

namespace vl_agent::ui {

// The process's exit status: 0 when the window ran and closed, 1 when it could not open.
int window_main(std::span<const std::string> args);

}  // namespace vl_agent::ui
