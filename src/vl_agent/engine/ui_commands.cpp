// Commands from the front end (the window or the local channel), on the engine task. A
// command that does not fit the engine's state does nothing and reports nothing.
#include <chrono>
#include <string>
#include <utility>

#include "vl_agent/engine/display_text.hpp"
#include "vl_agent/engine/engine.hpp"
#include "vl_agent/engine/overloaded.hpp"
#include "vl_agent/state/enrollment.hpp"
#include "vl_protocol/code.hpp"
#include "vl_protocol/json.hpp"
#include "vl_protocol/messages/session.hpp"
#include "vl_protocol/pake.hpp"
#include "vl_protocol/utf8.hpp"

namespace vl_agent::net {

namespace json = vl_protocol::json;
namespace msg = vl_protocol::messages;

namespace {

// How long a code shown on accept is said to last; the hub's AwaitingCode then says.
constexpr std::int64_t kCodeShownSeconds = 300;
// Longest help message sent, in characters.
constexpr std::size_t kMaxHelpChars = 500;
// Longest enrollment code sent, in kept characters.
constexpr std::size_t kMaxEnrollCodeChars = 40;

// Drops characters outside ASCII letters, digits, hyphens and spaces instead of refusing the code:
// "AB_12" becomes "AB12". The result may be empty.
std::string clean_enroll_code(const std::string& code) {
  std::string out;
  for (char c : code) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ' ';
    if (!keep) continue;
    out.push_back(c);
    // Only kept characters count towards the limit, so junk between them does not shorten the
    // code.
    if (out.size() == kMaxEnrollCodeChars) break;
  }
  return out;
}

}  // namespace

// std::visit needs a handler for every alternative, so a new command kind has to be added here
// too, even if it does nothing.
void Engine::on_ui(UiCmd cmd) {
  std::visit(Overloaded{
                 [&](const UiCmd::Accept& c) { on_accept(c); },
                 [&](const UiCmd::Deny& c) { on_deny(c); },
                 [&](const UiCmd::Disconnect&) { on_disconnect(); },
                 [&](const UiCmd::SetViewOnly& c) { on_set_view_only(c); },
                 [&](const UiCmd::SendChat& c) { on_send_chat(c); },
                 [&](const UiCmd::RequestHelp& c) { on_request_help(c); },
                 // Acted on by the connection loop while it waits to reconnect; not here.
                 [](const UiCmd::TrustCert&) {},
                 [&](const UiCmd::EnrollAnswer& c) { on_enroll_answer(c); },
                 [&](const UiCmd::EnrollCode& c) { on_enroll_code(c); },
             },
             cmd.value);
}

// Turns the prompt into a pending session: a fresh code yields the password and our share. The hub
// is sent only the share; the code goes to the front end for the user to pass on.
void Engine::on_accept(const UiCmd::Accept& c) {
  if (!prompt) return;
  // Moved out before the reset, because the id and name are still needed below.
  const Prompt taken = std::move(*prompt);
  prompt.reset();
  if (taken.session_id != c.session_id) return;
  auto code = vl_protocol::code::generate_code(services->random);
  if (!code) return;
  const auto password = vl_protocol::pake::Password::code(taken.session_id.bytes, *code);
  auto created = Pending::create(taken.session_id, taken.tech_name, password, *code);
  if (!created) return;
  send_control(msg::ConsentResponse{taken.session_id, true,
                                    vl_protocol::Bytes(created->share.begin(), created->share.end()),
                                    std::nullopt, false});
  audit.log("consent.accepted", audit::session_record(taken.session_id, taken.tech_name));
  auto expires = services->clock->wall();
  // Accepting at 12:00:00 shows 12:05:00 as the expiry.
  expires.seconds += kCodeShownSeconds;
  ui(UiEvent::Code{*code, expires});
  // From here current_session() finds this session through `pending`, so a Disconnect can still
  // end it.
  pending = std::move(created->pending);
}

// The id must match the open prompt, so a late Deny for an earlier request leaves a newer prompt
// alone. No session has started yet, so Ended is reported here without end_local.
void Engine::on_deny(const UiCmd::Deny& c) {
  if (!prompt || prompt->session_id != c.session_id) return;
  prompt.reset();
  send_control(msg::ConsentResponse{c.session_id, false, std::nullopt, std::nullopt, false});
  audit.log("consent.denied", audit::session_record(c.session_id));
  ui(UiEvent::Ended{msg::EndReason::Denied});
}

void Engine::on_disconnect() {
  // Read first: end_local clears the session, the pending request and the prompt that this id
  // comes from.
  const auto id = current_session();
  if (!id) return;
  // This also reports Ended to the front end; the hub still has to be told separately.
  end_local(msg::EndReason::UserEnded);
  send_control(msg::EndSession{*id, msg::EndReason::UserEnded});
}

// The request is combined with the granted features: asking for view-only off in a session without
// control still gives true.
void Engine::on_set_view_only(const UiCmd::SetViewOnly& c) {
  if (!active) return;
  // A session granted without control stays view-only.
  const bool value = c.view_only || !active->features.control;
  active->view_only->store(value);
  // What the technician queued before the switch must not play on after it.
  if (value && input) input->drop_queued();
  // Sends the value in effect, not the one asked for, so the technician's side sees when control
  // stays off.
  active->sealer.send(msg::ControlMode{value});
  json::Value data = audit::session_record(active->session_id);
  data.add("viewOnly", json::Value::from_bool(value));
  audit.log("session.view_only", data);
}

// The text is cut to the limit before the blank check, and trimming serves only that check: " hi "
// goes out with its spaces.
void Engine::on_send_chat(const UiCmd::SendChat& c) {
  const std::string text = vl_protocol::utf8::first_chars(c.text, kMaxChatChars);
  if (!active || vl_protocol::utf8::trim(text).empty()) return;
  active->sealer.send(msg::Chat{"user", text});
  audit.log("chat.sent", audit::session_record(active->session_id));
  // Echoes the cut text, so the user sees exactly what was sent.
  ui(UiEvent::Chat{true, "You", text});
}

// Needs no session. The hub gets a HelpRequest either way, and an empty message is what tells a
// cancellation from a request.
void Engine::on_request_help(const UiCmd::RequestHelp& c) {
  const std::string message = vl_protocol::utf8::first_chars(c.message, kMaxHelpChars);
  send_control(msg::HelpRequest{message});
  if (message.empty()) {
    audit.log("help.cancelled", json::Value::object());
    ui(UiEvent::Activity{"Help request cancelled"});
  } else {
    audit.log("help.requested", json::Value::object());
    ui(UiEvent::Activity{"Help requested - a technician will contact you"});
  }
}

void Engine::on_enroll_answer(const UiCmd::EnrollAnswer& c) {
  if (!invite || *invite != c.invite_id) return;
  // The first matching answer uses up the invitation, so a repeated one is ignored.
  invite.reset();
  if (!c.accepted) audit.log("enroll.declined", json::Value::object());
  send_control(msg::EnrollAnswer{c.invite_id, c.accepted});
}

void Engine::on_enroll_code(const UiCmd::EnrollCode& c) {
  // Without this grant the code is not sent; the front end gets a local refusal instead.
  if (quick_granted) {
    send_control(msg::EnrollWithCode{clean_enroll_code(c.code)});
    return;
  }
  // The managed flag is set only when a company name is known.
  ui(UiEvent::Enrollment{false, !company.empty(), display_line(company),
                         "This computer is already managed."});
}

}  // namespace vl_agent::net
