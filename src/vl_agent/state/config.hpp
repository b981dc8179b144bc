// The agent's configuration: config.json beside the executable, one directory up or in
// the data directory, then VL_SERVER_URL, then the first --server argument.
// Loaded once on the main thread at start; afterwards a plain value.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vl_agent/state/paths.hpp"
#include "vl_protocol/result.hpp"
#include "vl_updater/config_file.hpp"

namespace vl_agent::config {

// The update channel when config.json names none: the file's own default.
using vl_updater::default_channel;

// The file's keys (vl_updater::ConfigFile) and what load makes of them.
struct AgentConfig : vl_updater::ConfigFile {
  // Set by load when the server address can never be dialled: the sentence saying why.
  std::optional<std::string> server_refused;

  // One JSON object (white space around it allowed); unknown keys ignored, a repeated key,
  // a missing serverUrl or a null for a non-optional key rejects it.
  static vl_protocol::Result<AgentConfig> parse(std::string_view text);

  // The first candidate file that reads and parses, else the defaults; then the overrides,
  // the hub-URL normalisation and the trusted certificates. Never fails.
  static AgentConfig load(std::span<const std::string> args,
                          const runtime::Environment& env = runtime::Environment::process());

  // Base address of the update service: of updateUrl when it normalises, else of serverUrl,
  // else serverUrl as it stands.
  std::string http_base() const;

  bool operator==(const AgentConfig&) const = default;
};

// Where load looks for config.json, in its order: beside the executable and one directory
// up (those others could not have planted), then in `data_dir`.
std::vector<std::filesystem::path> candidate_files(
    const std::filesystem::path& data_dir, const runtime::Environment& env = runtime::Environment::process());

// The sentence refusing a server address the dialler cannot read, none when it can: `typed`
// as configured, `url` what load made of it, `normalised` whether it normalised at all.
std::optional<std::string> undialable(std::string_view typed, std::string_view url, bool normalised);

// The address overrides: VL_SERVER_URL (even empty), then the first `--server` that has an
// argument after it.
void apply_overrides(AgentConfig& config, std::span<const std::string> args, const runtime::Environment& env);

}  // namespace vl_agent::config

namespace vl_protocol::fields {
// Read and written as its file: the one table of config.json.
template <>
struct Record<vl_agent::config::AgentConfig> : Record<vl_updater::ConfigFile> {};
}  // namespace vl_protocol::fields
