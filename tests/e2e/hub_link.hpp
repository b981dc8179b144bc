// The hub's side of one agent connection in end-to-end tests: control messages read by
// type, session frames opened by the technician peer. One test thread per connection.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "agent_process.hpp"
#include "support/fake_hub.hpp"
#include "support/tech_peer.hpp"
#include "vl_protocol/dial/connection.hpp"
#include "vl_protocol/json.hpp"
#include "vl_protocol/messages.hpp"

namespace vl_e2e {

// A hub connection with the agent, registered.
class Hub {
  using FrameKind = vl_protocol::dial::FrameKind;
  using Value = vl_protocol::json::Value;

 public:
  explicit Hub(vl_test::HubPeer peer, std::chrono::milliseconds wait = std::chrono::seconds(20))
      : peer_(std::move(peer)), wait_(wait) {}

  void send(const std::string& json) { peer_.send_text(json); }

  // The next control message of type T from the agent; other control messages (inventory
  // updates) are skipped, binary frames are kept for `next_session`.
  template <class T>
  std::optional<T> next_control() {
    const auto deadline = std::chrono::steady_clock::now() + wait_;
    while (std::chrono::steady_clock::now() < deadline) {
      auto frame = peer_.next_frame(wait_);
      if (!frame) return std::nullopt;
      if (frame->kind == FrameKind::Binary) {
        binary_.push_back(vl_test::Bytes(frame->payload.begin(), frame->payload.end()));
        continue;
      }
      auto m = vl_protocol::messages::ControlMsg::deserialize(frame->payload);
      EXPECT_TRUE(m) << frame->payload;
      if (!m) return std::nullopt;
      if (auto* t = m->get_if<T>()) return *t;
    }
    return std::nullopt;
  }

  // The next session message of `type`, opened by the technician in arrival order; the
  // messages before it are dropped.
  std::optional<Value> next_session(vl_test::TechPeer& tech, const std::string& type) {
    const auto deadline = std::chrono::steady_clock::now() + wait_;
    while (std::chrono::steady_clock::now() < deadline) {
      if (binary_.empty()) {
        auto frame = peer_.next_frame(wait_);
        if (!frame) return std::nullopt;
        if (frame->kind == FrameKind::Binary)
          binary_.push_back(vl_test::Bytes(frame->payload.begin(), frame->payload.end()));
        continue;
      }
      auto frame = std::move(binary_.front());
      binary_.erase(binary_.begin());
      auto plain = tech.open(frame);
      EXPECT_TRUE(plain) << "a session frame the technician cannot open";
      if (!plain) return std::nullopt;
      auto v = vl_protocol::json::parse(std::string(plain->begin(), plain->end()));
      EXPECT_TRUE(v);
      if (!v) return std::nullopt;
      const std::string got = text_of(*v, "type");
      seen_.push_back(got);
      if (got == type) return std::move(v).value();
    }
    return std::nullopt;
  }

  // Types of the session messages opened so far, in order.
  const std::vector<std::string>& seen() const { return seen_; }

  vl_test::HubPeer& peer() { return peer_; }

 private:
  vl_test::HubPeer peer_;
  std::chrono::milliseconds wait_;
  std::vector<vl_test::Bytes> binary_;
  std::vector<std::string> seen_;
};

}  // namespace vl_e2e
