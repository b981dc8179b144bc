// The local-message-channel mode of the process: another front end drives the engine over
// standard input and output. Standard output carries protocol lines only, so nothing is
// logged in this mode. Main thread.
#pragma once

#include <span>
#include <string>

namespace vl_agent::ipc {

// Greets, starts the engine, serves request lines until standard input ends, then ends
// the session, stops the engine and returns the process's exit status.
int main(std::span<const std::string> args);

}  // namespace vl_agent::ipc
