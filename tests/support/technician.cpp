/*
 * Plays the hub and the technician against a running agent, from its first connection to a paired
 * session. Control messages travel as text frames and session messages as sealed binary frames on
 * one connection, so each reader has to cope with the other kind turning up. The steps depend on
 * each other: registration, then the consent request, then acceptance with pairing, which is the
 * order start_code_session runs them in. The link and the paired TechPeer must stay together
 * afterwards, since the peer holds the key and sequence numbers for that link's frames.
 */
#include "support/technician.hpp"

#include "vl_protocol/b64.hpp"
#include "vl_protocol/uuid.hpp"

namespace vl_test {

namespace msg = vl_protocol::messages;
using vl_protocol::err;

// Rounds down to whole milliseconds, so the last fraction of one counts as no time left.
std::chrono::milliseconds HubLink::remaining(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // A passed deadline becomes a zero wait, so next_frame is not handed a negative one.
  return left.count() < 0 ? std::chrono::milliseconds(0) : left;
}

// Takes frames that next_control set aside before reading new ones. Arrival order matters:
// TechPeer::open refuses a number not above the last accepted one, so opening a later frame first
// would lose the earlier.
std::optional<std::string> HubLink::next_session_text(TechPeer& tech,
                                                      std::chrono::steady_clock::time_point deadline) {
  // Cleared first, so that a time-out leaves "" and not an older reason.
  last_error_.clear();
  while (binary_.empty()) {
    auto frame = peer_.next_frame(remaining(deadline));
    if (!frame) return std::nullopt;
    // Text frames are dropped here, so a control message that arrives during this wait is not
    // there for a later next_control.
    if (frame->kind == vl_protocol::dial::FrameKind::Binary)
      binary_.push_back(Bytes(frame->payload.begin(), frame->payload.end()));
  }
  auto frame = std::move(binary_.front());
  // Removed before it is opened: a frame that fails is not tried again.
  binary_.erase(binary_.begin());
  auto plain = tech.open(frame);
  if (!plain) {
    last_error_ = "a session frame the technician cannot open";
    return std::nullopt;
  }
  return std::string(plain->begin(), plain->end());
}

std::optional<vl_protocol::json::Value> HubLink::next_session(TechPeer& tech, const std::string& type,
                                                              std::chrono::milliseconds timeout) {
  // One deadline covers the whole search; skipped messages do not extend it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto text = next_session_text(tech, deadline);
    if (!text) return std::nullopt;
    auto v = vl_protocol::json::parse(*text);
    if (!v) {
      last_error_ = "a session message that is no JSON: " + *text;
      return std::nullopt;
    }
    // A message without a string "type" is recorded in seen_ as an empty name and the search goes
    // on.
    const auto* t = v->find("type");
    const std::string got = t != nullptr && t->is_string() ? t->text : std::string();
    seen_.push_back(got);
    if (got == type) return std::move(v).value();
  }
  return std::nullopt;
}

// Unlike next_session it skips nothing: whatever message comes next is returned, or reported as
// unreadable.
std::optional<msg::SessionMsg> HubLink::next_session_msg(TechPeer& tech, std::chrono::milliseconds timeout) {
  auto text = next_session_text(tech, std::chrono::steady_clock::now() + timeout);
  if (!text) return std::nullopt;
  auto m = msg::SessionMsg::deserialize(*text);
  if (!m) {
    last_error_ = "unreadable session message (" + m.error() + "): " + text->substr(0, 200);
    return std::nullopt;
  }
  std::visit(
      [&](const auto& v) {
        seen_.emplace_back(vl_protocol::fields::Record<std::decay_t<decltype(v)>>::name);
      },
      m->msg);
  return std::move(m).value();
}

// Each call uses up one of the peer's send numbers, so messages reach the agent in the order of
// the calls.
void HubLink::send_session(TechPeer& tech, const msg::SessionMsg& m) {
  std::string text;
  m.serialize(text);
  const Bytes sealed = tech.seal(bytes_of(text));
  peer_.send_binary(vl_protocol::Bytes(sealed.begin(), sealed.end()));
}

std::optional<HubLink> accept_registration(FakeHub& server, bool quick) {
  auto peer = server.accept(kAgentPatience);
  if (!peer) return std::nullopt;
  HubLink hub(std::move(*peer));
  // Connecting and registering each get the full patience, so this can take twice kAgentPatience.
  if (!hub.next_control<msg::RegisterAgent>()) return std::nullopt;
  hub.send(std::string(R"({"type":"Registered","machineId":"123456789","inventoryUpdates":false,)") +
           R"("escrowBitlocker":false,"quick":)" + (quick ? "true" : "false") + R"(,"enroll":false})");
  return hub;
}

vl_protocol::Result<void> ask_consent(HubLink& hub, AgentProcess& agent, std::string_view session_id,
                                      std::string_view features_json) {
  std::string request = R"({"type":"ConsentRequest","sessionId":")" + std::string(session_id) +
                        R"(","techName":"Demo technician","reason":"a look at the screen",)"
                        R"("expiresAt":"2099-01-01T00:00:00Z","unattended":false)";
  // The text is pasted in as it is and must be a complete JSON object; when it is empty the key is
  // left out altogether.
  if (!features_json.empty()) request += R"(,"features":)" + std::string(features_json);
  hub.send(request + "}");
  if (!agent.next_of_type("Consent", nullptr, kAgentPatience))
    return err("the agent did not ask for consent");
  return {};
}

// Owns the link from here on: an error return closes over it, and success moves it into the
// CodeSession.
vl_protocol::Result<CodeSession> accept_code_session(HubLink hub, AgentProcess& agent,
                                                     std::string_view session_id) {
  const std::string sid(session_id);
  const auto uuid = vl_protocol::Uuid::parse(sid);
  if (!uuid) return err("not a session id: " + sid);
  // The user's answer goes in over the agent's own channel, and its effect comes back through the
  // hub as the ConsentResponse with the agent's share.
  agent.send_line(R"({"type":"Accept","sessionId":")" + sid + "\"}");
  auto response = hub.next_control<msg::ConsentResponse>();
  if (!response || !response->accepted || !response->agent_share)
    return err("the agent did not accept the session " + hub.last_error());
  auto shown = agent.next_of_type("Code", nullptr, kAgentPatience);
  if (!shown) return err("the agent did not show a code");

  // The peer is bound to the UUID's 16 bytes, not its text, and to the code just shown.
  TechPeer tech = TechPeer::with_code(uuid->bytes, text_of(*shown, "code"));
  auto attempt = tech.attempt(*response->agent_share);
  if (!attempt) return err("the agent's share is not a point");
  hub.send(R"({"type":"CodeAttempt","sessionId":")" + sid + R"(","techShare":")" +
           vl_protocol::b64::encode(attempt->share) + R"(","confirm":")" +
           vl_protocol::b64::encode(attempt->confirmation) + "\"}");
  auto verdict = hub.next_control<msg::CodeVerdict>();
  // The order of the tests matters: confirm runs last, on a value known to be present, and sets
  // the session key when it succeeds.
  if (!verdict || !verdict->ok || !verdict->confirm || !tech.confirm(*verdict->confirm))
    return err("pairing by code failed " + hub.last_error());
  hub.send(R"({"type":"SessionStarted","sessionId":")" + sid +
           R"(","techName":"Demo technician","machineId":"123456789","allowWindowsUpdate":false})");
  if (!agent.next_of_type("Started", nullptr, kAgentPatience)) return err("the session did not start");
  return CodeSession{std::move(hub), std::move(tech)};
}

vl_protocol::Result<CodeSession> start_code_session(FakeHub& server, AgentProcess& agent,
                                                    std::string_view session_id,
                                                    std::string_view features_json) {
  // Checked before any waiting, so a bad id fails at once and not after the agent has connected.
  if (!vl_protocol::Uuid::parse(session_id)) return err("not a session id: " + std::string(session_id));
  auto registered = accept_registration(server);
  if (!registered) return err("the agent did not connect to the hub and register");
  if (!agent.next_of_type("Registered", nullptr, kAgentPatience))
    return err("the agent did not say Registered");
  if (auto asked = ask_consent(*registered, agent, session_id, features_json); !asked)
    return err(asked.error());
  return accept_code_session(std::move(*registered), agent, session_id);
}

}  // namespace vl_test
