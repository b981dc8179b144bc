/*
 * Writes and reads whole control frames as a tagged union; the alternatives of ControlMsg::Variant
 * decide which messages exist, so a new one needs no change here.
 */
#include "vl_protocol/messages/control.hpp"

#include "vl_protocol/fields.hpp"

namespace vl_protocol::messages {

void ControlMsg::serialize(std::string& out) const {
  fields::write_union(out, msg);
}

std::string ControlMsg::serialize() const {
  std::string out;
  serialize(out);
  return out;
}

Result<ControlMsg> ControlMsg::deserialize(std::string_view text) {
  auto v = fields::read_union_direct<Variant>(text, "ControlMsg");
  // Passes the codec's error on; no partly filled message gets out.
  if (!v) return err(std::move(v).error());
  return ControlMsg(std::move(v).value());
}

}  // namespace vl_protocol::messages
