// The process's ordinary log: human-readable lines on standard output in window mode,
// nothing at all in local-channel mode (standard output carries the channel there).
// install/silence run once on the main thread before any other thread; get is for any thread.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

#include "vl_agent/state/paths.hpp"
#include "vl_protocol/result.hpp"

namespace vl_agent::log {

// Window mode: lines of time (UTC), level, target and message on standard output; level
// filter from SPDLOG_LEVEL ("info" when unset or unparsable); coloured when standard output
// is a terminal, unless NO_COLOR is set and not empty. Fails with "Unable to install global subscriber".
vl_protocol::Result<void> install(const runtime::Environment& env = runtime::Environment::process());

// Local-channel mode: every logger, present and future, writes nowhere.
void silence();

// The logger of one module, named after it (the target shown in each line); it writes
// where the installed output writes.
std::shared_ptr<spdlog::logger> get(const std::string& target);

// The loggers of the agent's own modules, looked up once and kept for the process.
// "vl_agent::net": the hub connection, the engine and its handlers.
const std::shared_ptr<spdlog::logger>& net();
// "vl_agent::input": the input thread.
const std::shared_ptr<spdlog::logger>& input();

}  // namespace vl_agent::log
