#include "vl_agent/engine/control_frame.hpp"

namespace vl_agent::net {

namespace {
// Most control messages fit; longer ones grow the buffer.
constexpr std::size_t kInitialFrameBytes = 128;
}  // namespace

WsMessage ctrl(const vl_protocol::messages::ControlMsg& msg) {
  std::string text;
  text.reserve(kInitialFrameBytes);
  msg.serialize(text);
  return WsMessage::text_frame(std::move(text));
}

}  // namespace vl_agent::net
