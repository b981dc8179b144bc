#include "vl_agent/engine/sealer.hpp"

namespace vl_agent::net {

void Sealer::send(const vl_protocol::messages::SessionMsg& msg) const {
  std::lock_guard lock(cipher_->mutex);
  const auto envelope = cipher_->cipher.seal(msg);
  out_.send(WsMessage::binary_frame(envelope.to_bytes()));
}

session::SendFn Sealer::send_fn() const {
  return [sealer = *this](const vl_protocol::messages::SessionMsg& msg) { sealer.send(msg); };
}

}  // namespace vl_agent::net
