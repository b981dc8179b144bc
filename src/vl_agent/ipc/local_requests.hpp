// The requests the local channel serves itself, on its main thread: setting and removing
// the command and unattended passwords and saving the local policy. Each answers with one
// result event and writes its audit records only on success.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vl_agent/ipc/messages.hpp"
#include "vl_agent/session/elevated.hpp"
#include "vl_agent/state/audit.hpp"
#include "vl_agent/state/stores.hpp"
#include "vl_protocol/result.hpp"

namespace vl_agent::ipc {

// Keeps the administrator-command verifier in step with the unattended password; by default
// the agent's own hand-over (elevated::sync_set and sync_clear).
struct ElevatedSync {
  // Given the current password (if any) and the new one; the error text is reported to the user.
  std::function<vl_protocol::Result<void>(const std::optional<std::string>& current,
                                          std::string_view new_password)>
      set = elevated::sync_set;
  std::function<void(const std::optional<std::string>& current)> clear = elevated::sync_clear;
};

struct LocalServices {
  net::Stores stores;
  audit::AuditLog audit;
  ElevatedSync elevated;
};

// The result event of a password or policy request; nothing for every other request.
std::optional<Out> serve_local(const In& request, const LocalServices& services);

}  // namespace vl_agent::ipc
