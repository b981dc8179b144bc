/*
 * Turns end reasons into names and back through one enum codec, so the JSON form, the stream
 * output and the name look-up share a single table.
 */
#include "vl_protocol/messages/end_reason.hpp"

#include <ostream>

namespace vl_protocol::messages {

namespace {
using Codec = fields::EnumCodec<EndReason>;
}  // namespace

std::string_view end_reason_name(EndReason reason) {
  // The enum value is the index, so the name table must keep declaration order: LockedOut is 6 and
  // picks the seventh name. A value outside the enum would read past the table.
  return Codec::names()[static_cast<std::size_t>(reason)];
}

void serialize(std::string& out, EndReason reason) {
  Codec::write(out, reason);
}

json::Value to_value(EndReason reason) {
  return Codec::to_value(reason);
}

Result<EndReason> deserialize_end_reason(const json::Value& v) {
  return Codec::read(v);
}

std::ostream& operator<<(std::ostream& os, EndReason reason) {
  return os << end_reason_name(reason);
}

}  // namespace vl_protocol::messages
