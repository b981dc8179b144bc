/*
 * Turns members of the session enumerations into JSON strings for audit details and into display
 * text. fmt looks names up through name_of, while to_value leaves the work to EnumCodec.
 */
#include "vl_protocol/messages/session_records.hpp"

namespace vl_protocol::messages::records {

namespace {

template <class E>
std::string_view name_of(E e) {
  // The member's number is the index, so WuMode::Download, 1, gives "Download". There is no bounds
  // check: e must be a declared member.
  return fields::EnumNames<E>::names[static_cast<std::size_t>(e)];
}

}  // namespace

json::Value to_value(QuickAction action) {
  return fields::EnumCodec<QuickAction>::to_value(action);
}
json::Value to_value(Shell shell) {
  return fields::EnumCodec<Shell>::to_value(shell);
}
json::Value to_value(WuMode mode) {
  return fields::EnumCodec<WuMode>::to_value(mode);
}

std::string_view fmt(WuMode mode) {
  return name_of(mode);
}
std::string_view fmt(QuickAction action) {
  return name_of(action);
}

}  // namespace vl_protocol::messages::records
