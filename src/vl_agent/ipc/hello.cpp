/*
 * Gathers the greeting from the configuration, the stores, the cached branding and the audit
 * files. The driver sends it once before the engine starts and again for each status request, so a
 * password or policy changed in between shows up.
 */
#include "vl_agent/ipc/hello.hpp"

#include "vl_agent/engine/display_text.hpp"
#include "vl_agent/ipc/history.hpp"
#include "vl_agent/state/branding.hpp"
#include "vl_agent/state/enrollment.hpp"

namespace vl_agent::ipc {

events::Hello hello_snapshot(const config::AgentConfig& config, const std::string& machine_id,
                             const std::filesystem::path& data_dir, const net::Stores& stores,
                             const runtime::Environment& env) {
  const auto mode = enrollment::mode(config, data_dir);
  events::Hello hello;
  hello.machine_id = machine_id;
  hello.version = std::string(kVersion);
  // Only whether a password is stored goes out, never the stored value.
  hello.command_password_set = stores.command_password->load().has_value();
  // The cache holds the hub's texts as they came.
  hello.branding = net::display_branding(branding::load_cache(env));
  hello.history = history(data_dir);
  hello.server_url = config.server_url;
  hello.unattended_set = stores.unattended_password->load().has_value();
  hello.policy = stores.policy->load();
  hello.quick = mode.quick;
  hello.company = mode.company;
  return hello;
}

}  // namespace vl_agent::ipc
