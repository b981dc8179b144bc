/*
 * Passes tenant records to the generic field reader and writer, which follow Record<TenantInfo> in
 * the header.
 */
#include "vl_protocol/messages/enrollment.hpp"

namespace vl_protocol::messages {

void TenantInfo::serialize(std::string& out) const {
  fields::write_object(out, *this);
}

Result<TenantInfo> TenantInfo::deserialize(const json::Value& v) {
  return fields::read_record<TenantInfo>(v);
}

}  // namespace vl_protocol::messages
