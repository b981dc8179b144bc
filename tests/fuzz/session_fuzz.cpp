// Session-channel plaintexts: what reads must write and read back equal.
#include "fuzz.hpp"
#include "vl_protocol/fields.hpp"
#include "vl_protocol/messages/session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vl_protocol::messages::SessionMsg;
  auto msg = SessionMsg::deserialize(vl_fuzz::text_of(data, size));
  // The direct reader stands in for the tree reader: same message or same error text.
  auto tree =
      vl_protocol::fields::read_union<SessionMsg::Variant>(vl_fuzz::text_of(data, size), "SessionMsg");
  vl_fuzz::require(static_cast<bool>(tree) == static_cast<bool>(msg), "both readers agree on success");
  vl_fuzz::require(msg ? *tree == msg->msg : tree.error() == msg.error(),
                   "both readers give the same result");
  if (!msg) return 0;
  std::string text;
  msg->serialize(text);
  auto again = SessionMsg::deserialize(text);
  vl_fuzz::require(static_cast<bool>(again), "a written session message reads back");
  vl_fuzz::require(*again == *msg, "a session message reads back equal");
  return 0;
}
