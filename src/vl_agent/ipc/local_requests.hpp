// The requests the local channel serves itself, on its main thread: setting and removing
// the command and unattended passwords and saving the local policy. Each answers with one
// result event and writes its audit records only on success.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vl_agent/ipc/messages.hpp"
#include "vl_agent/state/audit.hpp"
#include "vl_agent/state/stores.hpp"
#include "vl_protocol/result.hpp"

namespace vl_agent::ipc {

// What the administrator-command verifier sync says on a platform without the system
// service that would hold the verifier.
inline constexpr std::string_view kElevatedUnavailable =
    "Administrator commands are only available on Windows with the Halvenmoor system service.";

// Keeps the administrator-command verifier in step with the unattended password.
struct ElevatedSync {
  // Given the current password (if any) and the new one; the error text is reported to the user.
  std::function<vl_protocol::Result<void>(std::optional<std::string_view> current,
                                          std::string_view new_password)>
      set;
  std::function<void(std::string_view current)> clear;

  // This platform's: no system service, so setting always fails and clearing does nothing.
  static ElevatedSync unavailable();
};

struct LocalServices {
  net::Stores stores;
  audit::AuditLog audit;
  ElevatedSync elevated = ElevatedSync::unavailable();
};

// The result event of a password or policy request; nothing for every other request.
std::optional<Out> serve_local(const In& request, const LocalServices& services);

}  // namespace vl_agent::ipc
