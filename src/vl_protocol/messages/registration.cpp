/*
 * Converts the client-update status through its field table and checks update channels and package
 * identifiers.
 */
#include "vl_protocol/messages/registration.hpp"

namespace vl_protocol::messages {

void ClientUpdateStatus::serialize(std::string& out) const {
  fields::write_object(out, *this);
}

Result<ClientUpdateStatus> ClientUpdateStatus::deserialize(const json::Value& v) {
  return fields::read_record<ClientUpdateStatus>(v);
}

bool valid_update_channel(std::string_view channel) {
  return channel == "stable" || channel == "test";
}

namespace {

// Explicit ranges keep the test independent of the locale and reject the bytes of non-ASCII
// characters.
bool ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

bool valid_package_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxPackageIdLength) return false;
  // The first character has a stricter rule, so "-y" fails while "g++" passes. Reading id[0]
  // relies on the empty check above.
  if (!ascii_alnum(id[0])) return false;
  for (char c : id)
    if (!ascii_alnum(c) && c != '+' && c != '-' && c != '.' && c != '_') return false;
  return true;
}

}  // namespace vl_protocol::messages
