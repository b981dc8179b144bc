// The local channel's greeting: a snapshot of the local state, rebuilt from the store files,
// the branding cache, the enrollment and the audit files each time it is asked for.
// Reads files only; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "vl_agent/ipc/messages.hpp"
#include "vl_agent/state/config.hpp"
#include "vl_agent/state/paths.hpp"
#include "vl_agent/state/stores.hpp"

namespace vl_agent::ipc {

// The built-in version the greeting reports.
inline constexpr std::string_view kVersion = "0.1.0";

events::Hello hello_snapshot(const config::AgentConfig& config, const std::string& machine_id,
                             const std::filesystem::path& data_dir, const net::Stores& stores,
                             const runtime::Environment& env = runtime::Environment::process());

}  // namespace vl_agent::ipc
