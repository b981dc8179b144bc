// What every end-to-end test uses: the agent under test and the shared helpers by their
// short names.
#pragma once

#include <filesystem>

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

}  // namespace vl_e2e
