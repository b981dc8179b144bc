#include "vl_agent/session/elevated.hpp"

namespace vl_agent::elevated {

vl_protocol::Result<void> sync_set(const std::optional<std::string>& current, std::string_view new_password) {
  (void)current;
  (void)new_password;
  // Without the service there is nobody to hand a verifier to, so none is derived.
  return vl_protocol::err("Administrator commands not available: " + std::string(kUnavailable));
}

void sync_clear(const std::optional<std::string>& current) {
  (void)current;
}

}  // namespace vl_agent::elevated

namespace vl_agent::sysupdate {

vl_protocol::messages::ClientUpdateStatus request(const vl_protocol::sysupdate::SysUpdateCmd& command) {
  (void)vl_protocol::sysupdate::format_cmd(command);
  return {"", std::nullopt, "disabled", std::string(kDisabledMessage), "", std::nullopt};
}

}  // namespace vl_agent::sysupdate
