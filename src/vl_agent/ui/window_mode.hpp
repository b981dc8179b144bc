// Window mode of the process: builds what the engine, the window and the update checks
// share (log output, configuration, machine id, data directory, stores, the three queues,
// the runtime with the engine task, the first update check), runs the window on the main
// thread until it closes, then shuts the runtime down. Main thread only.
#pragma once

#include <chrono>
#include <span>
#include <string>

namespace vl_agent::ui {

// How long the shutdown waits for the runtime's work once the window has closed.
inline constexpr std::chrono::milliseconds kShutdownLimit{500};

// The process's exit status: 0 when the window ran and closed, 1 when it could not open.
int window_main(std::span<const std::string> args);

}  // namespace vl_agent::ui
