// Control-channel frames: what reads must write and read back equal.
#include "fuzz.hpp"
#include "vl_protocol/fields.hpp"
#include "vl_protocol/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vl_protocol::messages::ControlMsg;
  auto msg = ControlMsg::deserialize(vl_fuzz::text_of(data, size));
  // The direct reader stands in for the tree reader: same message or same error text.
  auto tree =
      vl_protocol::fields::read_union<ControlMsg::Variant>(vl_fuzz::text_of(data, size), "ControlMsg");
  vl_fuzz::require(static_cast<bool>(tree) == static_cast<bool>(msg), "both readers agree on success");
  vl_fuzz::require(msg ? *tree == msg->msg : tree.error() == msg.error(),
                   "both readers give the same result");
  if (!msg) return 0;
  const std::string text = msg->serialize();
  auto again = ControlMsg::deserialize(text);
  vl_fuzz::require(static_cast<bool>(again), "a written control message reads back");
  vl_fuzz::require(*again == *msg, "a control message reads back equal");
  return 0;
}
