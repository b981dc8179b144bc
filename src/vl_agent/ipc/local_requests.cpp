/*
 * Carries out the password and policy requests directly on the stores. Each handler changes its
 * store first, writes audit records only if that worked, then reads the store again for the result
 * it returns. For the unattended password, the administrator-command verifier is brought in line
 * between the store change and the result. serve_local picks the handler, and an empty answer
 * tells the driver to deal with the request itself or pass it to the engine.
 */
#include "vl_agent/ipc/local_requests.hpp"

#include <string>
#include <type_traits>

#include "vl_agent/engine/overloaded.hpp"
#include "vl_protocol/json.hpp"

namespace vl_agent::ipc {

namespace json = vl_protocol::json;

namespace {

json::Value empty_data() {
  return json::Value::object();
}

bool is_set(const cmdpass::CommandPassword& store) {
  return store.load().has_value();
}

// The last field is what the store holds now, not what was asked for: a change refused while a
// password is set gives false, the error text and true.
events::PasswordResult command_result(const vl_protocol::Result<void>& r, std::string_view confirmation,
                                      const LocalServices& s) {
  return {static_cast<bool>(r), r ? std::string(confirmation) : r.error(),
          is_set(*s.stores.command_password)};
}

Out set_command_password(const requests::SetCommandPassword& req, const LocalServices& s) {
  const auto r = s.stores.command_password->set(req.current, req.new_password);
  // The record's data is empty, so neither password reaches the audit files.
  if (r) s.audit.log("command_password.set", empty_data());
  return command_result(r, "Command password saved", s);
}

Out remove_command_password(const requests::RemoveCommandPassword& req, const LocalServices& s) {
  const auto r = s.stores.command_password->remove(req.current);
  if (r) s.audit.log("command_password.removed", empty_data());
  return command_result(r, "Removed - remote commands are disabled", s);
}

Out set_unattended_password(const requests::SetUnattendedPassword& req, const LocalServices& s) {
  const auto r = s.stores.unattended_password->set(req.current, req.new_password);
  std::string message;
  if (r) {
    s.audit.log("unattended.enabled", empty_data());
    // Runs only after the store took the new password, so the verifier is not given one that was
    // refused. It needs the current password as well as the new one.
    const auto synced = s.elevated.set(req.current, req.new_password);
    // The password is stored either way; the sync's outcome is only reported.
    const std::string sync_text = synced ? std::string("Administrator commands updated") : synced.error();
    json::Value data = json::Value::object();
    data.add("result", json::Value::from_string(sync_text));
    // Written whether or not the sync worked, as a record separate from "unattended.enabled", so
    // the log shows when the two passwords may differ.
    s.audit.log("elevated.verifier_sync", data);
    message = "Unattended access enabled. " + sync_text;
  } else {
    message = r.error();
  }
  // Success follows the store alone. If the sync fails, the result is still true, and its error
  // text stands after "Unattended access enabled. " in the message.
  return events::UnattendedResult{static_cast<bool>(r), std::move(message),
                                  is_set(*s.stores.unattended_password)};
}

Out remove_unattended_password(const requests::RemoveUnattendedPassword& req, const LocalServices& s) {
  const auto r = s.stores.unattended_password->remove(req.current);
  if (r) {
    s.audit.log("unattended.disabled", empty_data());
    // Comes after the removal, so a refused request leaves the verifier as it was. The call
    // returns nothing, so the result cannot tell how the clearing went.
    s.elevated.clear(std::optional<std::string>(req.current));
  }
  return events::UnattendedResult{static_cast<bool>(r),
                                  r ? std::string("Unattended access disabled") : r.error(),
                                  is_set(*s.stores.unattended_password)};
}

Out set_policy(const requests::SetPolicy& req, const LocalServices& s) {
  const auto r = s.stores.policy->save(req.policy);
  if (r) {
    json::Value data = json::Value::object();
    data.add("policy", req.policy.to_value());
    s.audit.log("policy.changed", data);
  }
  // The policy is loaded again rather than echoed from the request, so after a failed save the
  // front end gets the stored one and can correct what it displays.
  return events::PolicyResult{static_cast<bool>(r), r ? std::string("Saved") : r.error(),
                              s.stores.policy->load()};
}

}  // namespace

// The visit must cover every request type, so a new one does not compile until it is decided here
// who serves it. A refused password or policy request still returns a result event; nothing is
// returned only for requests that belong elsewhere.
std::optional<Out> serve_local(const In& request, const LocalServices& services) {
  using Answer = std::optional<Out>;
  return std::visit(
      net::Overloaded{
          [&](const requests::SetCommandPassword& r) -> Answer { return set_command_password(r, services); },
          [&](const requests::RemoveCommandPassword& r) -> Answer {
            return remove_command_password(r, services);
          },
          [&](const requests::SetUnattendedPassword& r) -> Answer {
            return set_unattended_password(r, services);
          },
          [&](const requests::RemoveUnattendedPassword& r) -> Answer {
            return remove_unattended_password(r, services);
          },
          [&](const requests::SetPolicy& r) -> Answer { return set_policy(r, services); },
          // Answered by the driver with the greeting.
          [](const requests::Status&) -> Answer { return std::nullopt; },
          // For the engine (to_command); a server's certificate goes there through its filter.
          [](const requests::EngineCommand auto&) -> Answer { return std::nullopt; },
          [](const requests::TrustCert&) -> Answer { return std::nullopt; },
      },
      request);
}

}  // namespace vl_agent::ipc
