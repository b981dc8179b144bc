// Turns a control message into the text frame that goes on the outbound queue.
// Pure; any thread.
#pragma once

#include "vl_agent/engine/frames.hpp"
#include "vl_protocol/messages/control.hpp"

namespace vl_agent::net {

WsMessage ctrl(const vl_protocol::messages::ControlMsg& msg);

}  // namespace vl_agent::net
