// The machine's display name for registration and the update check. Any thread.
#pragma once

#include <filesystem>
#include <string>

#include "vl_agent/state/paths.hpp"

namespace vl_agent::net {

// COMPUTERNAME, then HOSTNAME (an empty value counts), then the trimmed text of
// `etc_hostname`, else "unknown".
std::string hostname(const runtime::Environment& env = runtime::Environment::process(),
                     const std::filesystem::path& etc_hostname = "/etc/hostname");

}  // namespace vl_agent::net
