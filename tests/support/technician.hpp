// The technician's side of the real agent through the loopback hub: the registered agent
// connection as hub and technician see it (control messages, session frames opened and
// sealed by the technician), and the whole road from consent to a running code session.
// Shared by the end-to-end tests and the demo program. One thread per link.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/agent_process.hpp"
#include "support/fake_hub.hpp"
#include "support/tech_peer.hpp"
#include "vl_protocol/json.hpp"
#include "vl_protocol/messages.hpp"
#include "vl_protocol/result.hpp"

namespace vl_test {

// How long one step of the agent may take before a test or the demo gives up on it.
constexpr std::chrono::milliseconds kAgentPatience = std::chrono::seconds(20);

class HubLink {
 public:
  explicit HubLink(HubPeer peer) : peer_(std::move(peer)) {}

  void send(const std::string& json) { peer_.send_text(json); }

  // The next control message of type T from the agent; other control messages (inventory
  // updates) are skipped, binary frames are kept for the session readers.
  template <class T>
  std::optional<T> next_control(std::chrono::milliseconds timeout = kAgentPatience) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto frame = peer_.next_frame(remaining(deadline));
      if (!frame) return std::nullopt;
      if (frame->kind == vl_protocol::dial::FrameKind::Binary) {
        binary_.push_back(Bytes(frame->payload.begin(), frame->payload.end()));
        continue;
      }
      auto m = vl_protocol::messages::ControlMsg::deserialize(frame->payload);
      if (!m) {
        last_error_ = "unreadable control message: " + frame->payload;
        return std::nullopt;
      }
      if (auto* t = m->get_if<T>()) return *t;
    }
    return std::nullopt;
  }

  // The next session message of `type` as JSON, opened by the technician in arrival order;
  // the messages before it are dropped.
  std::optional<vl_protocol::json::Value> next_session(TechPeer& tech, const std::string& type,
                                                       std::chrono::milliseconds timeout = kAgentPatience);
  // The next session message of any type, read as the technician's console reads it.
  std::optional<vl_protocol::messages::SessionMsg> next_session_msg(
      TechPeer& tech, std::chrono::milliseconds timeout = kAgentPatience);
  // Seals `m` as the technician and sends it to the agent.
  void send_session(TechPeer& tech, const vl_protocol::messages::SessionMsg& m);

  // Types of the session messages opened so far, in order.
  const std::vector<std::string>& seen() const { return seen_; }
  // Why the last read gave nothing although something arrived ("" after a time-out).
  const std::string& last_error() const { return last_error_; }

  HubPeer& peer() { return peer_; }

 private:
  static std::chrono::milliseconds remaining(std::chrono::steady_clock::time_point deadline);
  // The next session message's text; none on time-out or when the technician cannot open it.
  std::optional<std::string> next_session_text(TechPeer& tech,
                                               std::chrono::steady_clock::time_point deadline);

  HubPeer peer_;
  std::vector<Bytes> binary_;
  std::vector<std::string> seen_;
  std::string last_error_;
};

// Accepts the agent's next connection to `server`, reads its registration and answers it as
// the registration of machine "123456789" (quick mode when `quick`); none when the agent did
// not connect or register in time.
std::optional<HubLink> accept_registration(FakeHub& server, bool quick = false);

// A session running between the agent and the test technician.
struct CodeSession {
  HubLink hub;
  TechPeer tech;
};

// Sends the hub's request for a session named `session_id` (the ConsentRequest's optional
// features object as JSON, or "" for every feature) and waits until the agent asks its user.
vl_protocol::Result<void> ask_consent(HubLink& hub, AgentProcess& agent, std::string_view session_id,
                                      std::string_view features_json = {});
// Accepts the session `ask_consent` asked for over the agent's channel as the user, pairs by
// the code the agent shows and starts the session. The error names the step that failed.
vl_protocol::Result<CodeSession> accept_code_session(HubLink hub, AgentProcess& agent,
                                                     std::string_view session_id);

// Registers the agent's next connection to `server`, asks for a session named `session_id`
// (the ConsentRequest's optional features object as JSON, or "" for every feature), accepts
// it over the agent's channel as the user, pairs by the code the agent shows and starts the
// session. The error names the step that failed.
vl_protocol::Result<CodeSession> start_code_session(FakeHub& server, AgentProcess& agent,
                                                    std::string_view session_id,
                                                    std::string_view features_json = {});

}  // namespace vl_test
