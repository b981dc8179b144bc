/*
 * Runs one update check from the agent's configuration, reduces the result to the window's own
 * offer type, and hands a chosen offer to the installer. An offer flows from check_for_update()
 * through from_check() to the window, and comes back into install_and_exit(). On success that last
 * call ends the process, so code after it runs only when the install could not start.
 */
#include "vl_agent/ui/update_notice.hpp"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>

#include "vl_agent/engine/hostname.hpp"
#include "vl_agent/runtime/process_registry.hpp"
#include "vl_protocol/utf8.hpp"
#include "vl_updater/install.hpp"

namespace vl_agent::ui {

UpdateNotice from_check(const vl_updater::UpdateNotice& notice) {
  if (!notice.offer) return UpdateNotice{};
  return UpdateNotice{UpdateOffer{notice.offer->version, notice.offer->package, notice.offer->sha256}};
}

std::optional<UpdateNotice> check_for_update(const config::AgentConfig& config, const std::string& machine_id,
                                             const std::filesystem::path& data_dir) {
  if (vl_protocol::utf8::trim(config.update_pubkeys).empty()) return UpdateNotice{};
  vl_updater::CheckSettings settings;
  settings.update_pubkeys = config.update_pubkeys;
  settings.channel = config.channel;
  settings.http_base = config.http_base();
  settings.machine_id = machine_id;
  settings.host_name = net::hostname();
  settings.install_dir = vl_updater::install_dir();
  settings.data_dir = data_dir;
  // The file a key rotation rewrites, looked up as the configuration was.
  settings.config_file = vl_updater::load_config_file(config::candidate_files(data_dir));
  auto result = vl_updater::check(settings);
  if (!result) {
    spdlog::warn("update check failed: {}", result.error());
    return std::nullopt;
  }
  return from_check(result.value());
}

vl_protocol::Result<void> install_and_exit(const UpdateOffer& offer) {
  // Refused before anything starts, since the request below dereferences the package.
  if (!offer.package) return vl_protocol::err("the update has no package");
  vl_updater::InstallRequest request;
  request.package = *offer.package;
  request.version = offer.version;
  request.sha256 = offer.sha256;
  request.install_dir = vl_updater::install_dir();
  request.exe_name = vl_updater::current_exe_name();
  auto started = vl_updater::install(request);
  if (!started) return vl_protocol::err(started.error());
  spdlog::info("update {} is being installed; the agent restarts", offer.version);
  // _Exit() below flushes no streams, so the log and the C streams are written out first.
  spdlog::default_logger()->flush();
  std::fflush(nullptr);
  // What the technician's commands left running does not outlive this agent; the update
  // script must.
  runtime::ProcessRegistry::instance().protect(started->script_pid);
  // protect() has to come first, or the script's process would not yet be exempt here.
  runtime::ProcessRegistry::instance().kill_all();
  // Other threads still run: leave without running destructors under their feet.
  std::_Exit(0);
}

}  // namespace vl_agent::ui
