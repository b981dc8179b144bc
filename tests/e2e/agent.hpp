// What every end-to-end test uses: the agent under test and the shared helpers by their
// short names.
#pragma once

#include <poll.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "support/agent_process.hpp"
#include "support/technician.hpp"

namespace vl_e2e {

using vl_test::AgentProcess;
using vl_test::bool_of;
using vl_test::text_of;

// The vl-agent executable built beside these tests.
inline std::filesystem::path agent_binary() {
  return VL_AGENT_BINARY;
}

// Looks until `done` holds or `timeout` passes.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = vl_test::kAgentPatience) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Nothing to wait on but the other process: the pause between looks is the wait.
    pollfd none{};
    ::poll(&none, 0, 20);
  }
  return true;
}

}  // namespace vl_e2e
