// Requests meant for the privileged system service, which exists only on Windows: handing it
// the verifier of the unattended password, and the client-update helper. This platform
// answers them with fixed refusals. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vl_protocol/messages/registration.hpp"
#include "vl_protocol/result.hpp"
#include "vl_protocol/sysupdate.hpp"

namespace vl_agent::elevated {

// Why administrator commands are refused here.
inline constexpr std::string_view kUnavailable =
    "Administrator commands are only available on Windows with the Halvenmoor system service.";
// Would hand the service a verifier of `new_password`; here it reports that no service can
// take one.
vl_protocol::Result<void> sync_set(const std::optional<std::string>& current, std::string_view new_password);
// Withdraws the verifier; nothing to withdraw here.
void sync_clear(const std::optional<std::string>& current);

}  // namespace vl_agent::elevated

namespace vl_agent::sysupdate {

inline constexpr std::string_view kDisabledMessage =
    "automatic client updates are only available on Windows (Halvenmoor service)";

// The update helper's answer to `command`: always "disabled" here.
vl_protocol::messages::ClientUpdateStatus request(const vl_protocol::sysupdate::SysUpdateCmd& command);

}  // namespace vl_agent::sysupdate
