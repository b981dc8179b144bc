// What goes on a connection's outbound frame queue: control messages as text frames,
// sealed session messages as binary frames, and the keep-alive ping. The writer task is
// the queue's only reader; every producer, on any thread, holds an OutSender.
#pragma once

#include <cstdint>
#include <string>

#include "vl_agent/runtime/queue.hpp"
#include "vl_protocol/bytes.hpp"

namespace vl_agent::net {

struct WsMessage {
  enum class Kind : std::uint8_t { Text, Binary, Ping };
  Kind kind = Kind::Text;
  std::string text;           // Text
  vl_protocol::Bytes binary;  // Binary
  // The session whose sender sealed a binary frame, so that its frames can be dropped when
  // it ends; none for the others.
  const void* session = nullptr;

  static WsMessage text_frame(std::string t) { return {Kind::Text, std::move(t), {}, nullptr}; }
  static WsMessage binary_frame(vl_protocol::Bytes b) { return {Kind::Binary, {}, std::move(b), nullptr}; }
  static WsMessage ping() { return {Kind::Ping, {}, {}, nullptr}; }
  std::size_t queued_bytes() const { return text.size() + binary.size(); }
  bool operator==(const WsMessage&) const = default;
};

using OutSender = runtime::Sender<WsMessage>;

// Frames that may wait for a hub that does not read before the session's producers (the
// capture loop, tunnels, downloads) hold back: several screen frames' worth, so a healthy
// link never waits on it, while a stalled one costs a fixed amount of memory.
inline constexpr std::size_t kOutBacklogLimit = std::size_t{8} << 20;

}  // namespace vl_agent::net
