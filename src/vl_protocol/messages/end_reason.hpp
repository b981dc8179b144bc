// Why a session or a session request ended: carried by the control channel's
// end messages, written into the audit log and shown by the front ends.
// Plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "vl_protocol/fields.hpp"
#include "vl_protocol/json.hpp"
#include "vl_protocol/result.hpp"

namespace vl_protocol::messages {

enum class EndReason : std::uint8_t {
  UserEnded,
  TechEnded,
  AdminForced,
  Denied,
  Timeout,
  CodeExpired,
  LockedOut,
  Error,
  UnattendedUnavailable,
};

// The member name ("LockedOut"): the JSON form and the debug text alike.
std::string_view end_reason_name(EndReason reason);
// Appends the JSON form: the member name as a JSON string.
void serialize(std::string& out, EndReason reason);
// The JSON value form, for audit details.
json::Value to_value(EndReason reason);
// A member name (exact case) as a string, or a one-key map whose value is null or {}.
Result<EndReason> deserialize_end_reason(const json::Value& v);

std::ostream& operator<<(std::ostream& os, EndReason reason);

}  // namespace vl_protocol::messages

namespace vl_protocol::fields {
template <>
struct EnumNames<messages::EndReason> {
  static constexpr std::string_view names[] = {"UserEnded", "TechEnded", "AdminForced",
                                               "Denied",    "Timeout",   "CodeExpired",
                                               "LockedOut", "Error",     "UnattendedUnavailable"};
};
}  // namespace vl_protocol::fields
