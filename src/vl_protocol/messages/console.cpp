/*
 * Gives the two records that travel nested inside console messages their own JSON methods; both
 * directions follow the Record tables in the header, which hold the keys and defaults.
 */
#include "vl_protocol/messages/console.hpp"

namespace vl_protocol::messages {

void AgentInfo::serialize(std::string& out) const {
  fields::write_object(out, *this);
}
Result<AgentInfo> AgentInfo::deserialize(const json::Value& v) {
  return fields::read_record<AgentInfo>(v);
}

void PasskeyAssertion::serialize(std::string& out) const {
  fields::write_object(out, *this);
}
Result<PasskeyAssertion> PasskeyAssertion::deserialize(const json::Value& v) {
  return fields::read_record<PasskeyAssertion>(v);
}

}  // namespace vl_protocol::messages
