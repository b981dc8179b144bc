// Text form of the commands for a privileged system-update service. Used by the
// engine's system-update request handling. Pure; any thread.
#pragma once

#include <string>
#include <variant>

namespace vl_protocol::sysupdate {

struct SysUpdateCmd {
  struct SetChannel {
    std::string channel;
  };
  struct CheckUpdatesNow {};
  struct Status {};

  std::variant<SetChannel, CheckUpdatesNow, Status> value;
};

// "set-channel {name}", "check-updates-now" or "status".
std::string format_cmd(const SysUpdateCmd& cmd);

}  // namespace vl_protocol::sysupdate
