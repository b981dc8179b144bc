// Which candidate files beside the executable may be read: when the agent is unpacked under
// a shared folder, another user could plant one there. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vl_agent/state/paths.hpp"

namespace vl_agent::paths {

// Why a candidate file beside the executable cannot be trusted, or nothing when it can (a
// missing file too: reading it fails on its own). Trusted: owned by this user or root, not
// writable by group or others, in a folder others cannot write to unless it is this user's
// own; for a link, the link and where it leads alike.
std::optional<std::string> bundle_file_refusal(const std::filesystem::path& file);

// bundle_files without the candidates bundle_file_refusal refuses, each skipped with a
// warning in the log.
std::vector<std::filesystem::path> trusted_bundle_files(std::string_view name,
                                                        const Environment& env = Environment::process());

}  // namespace vl_agent::paths
