// The first decision of the process: window mode or local-message-channel mode.
// Main thread, before anything else runs.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace vl_agent::startup {

enum class Mode { Window, Ipc };

// Exactly this argument anywhere (the program name included) selects the local channel.
inline constexpr std::string_view kIpcArgument = "--ipc";

Mode choose_mode(std::span<const std::string> args);

std::vector<std::string> process_args(int argc, char** argv);

// Keeps the process's memory (keys, passwords, what the technician sees) out of core files
// and away from debuggers of the same user: not dumpable, no core file. Every mode, first.
void protect_process();

}  // namespace vl_agent::startup
