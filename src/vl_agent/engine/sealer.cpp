#include "vl_agent/engine/sealer.hpp"

#include <string>

namespace vl_agent::net {

namespace {

// A sending thread keeps its message buffer up to this size between frames, so
// that screen frames are written without growing it; a rare larger one is let go.
constexpr std::size_t kKeptTextBytes = std::size_t{8} << 20;

}  // namespace

void Sealer::send(const vl_protocol::messages::SessionMsg& msg) const {
  thread_local std::string text;
  text.clear();
  // Writing needs no lock: only sealing and queueing must keep sequence order.
  msg.serialize(text);
  const std::span<const std::uint8_t> plaintext(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                text.size());
  {
    std::lock_guard lock(cipher_->mutex);
    if (!cipher_->ended) {
      WsMessage frame = WsMessage::binary_frame({});
      cipher_->cipher.seal_frame(plaintext, frame.binary);
      frame.session = cipher_.get();
      out_.send(std::move(frame));
    }
  }
  if (text.capacity() > kKeptTextBytes) std::string().swap(text);
}

void Sealer::end() const {
  // Under the lock that every send queues under, so no frame slips in after the sweep.
  std::lock_guard lock(cipher_->mutex);
  cipher_->ended = true;
  out_.drop_if([session = cipher_.get()](const WsMessage& m) { return m.session == session; });
}

session::SendFn Sealer::send_fn() const {
  return [sealer = *this](const vl_protocol::messages::SessionMsg& msg) { sealer.send(msg); };
}

}  // namespace vl_agent::net
