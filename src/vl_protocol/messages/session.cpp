#include "vl_protocol/messages/session.hpp"

namespace vl_protocol::messages {

void SessionMsg::serialize(std::string& out) const {
  fields::write_union(out, msg);
}

Result<SessionMsg> SessionMsg::deserialize(std::string_view text) {
  auto v = fields::read_union<Variant>(text, "SessionMsg");
  if (!v) return err(std::move(v).error());
  return SessionMsg(std::move(v).value());
}

}  // namespace vl_protocol::messages
