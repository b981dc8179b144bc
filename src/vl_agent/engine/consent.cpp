// The consent and code exchange: a technician's request, the user's code on show, the
// technician's SPAKE2 attempts and the hub's start of the verified session. Engine task.
#include <mutex>
#include <string>
#include <utility>

#include "vl_agent/engine/display_text.hpp"
#include "vl_agent/engine/engine.hpp"
#include "vl_agent/state/unattended_guard.hpp"
#include "vl_protocol/json.hpp"
#include "vl_protocol/pake.hpp"

namespace vl_agent::net {

namespace json = vl_protocol::json;
namespace msg = vl_protocol::messages;

namespace {

// Failed attempts one request allows; the last of them ends the request.
constexpr std::uint32_t kMaxCodeAttempts = 5;

vl_protocol::Bytes bytes_of(const vl_protocol::pake::Share& share) {
  return {share.begin(), share.end()};
}

}  // namespace

void Engine::on_consent_request(msg::ConsentRequest req) {
  // Sends the refusal and nothing else, so a path that calls it must also return. Such a path
  // leaves before pending or prompt is set, which means there is nothing to undo. The answer
  // repeats the request's unattended flag and carries no share and no salt.
  const auto refuse = [&] {
    send_control(msg::ConsentResponse{req.session_id, false, std::nullopt, std::nullopt, req.unattended});
  };
  if (busy()) {
    refuse();
    return;
  }
  // A request without a feature list is treated as a default-constructed Features, and the screen
  // check below then applies to those defaults.
  msg::Features features = req.features.value_or(msg::Features{});
  if (!features.screen) {
    if (!req.unattended) {
      audit.log("session.no_screen_refused", audit::session_record(req.session_id, req.tech_name));
      refuse();
      return;
    }
    // An unattended request goes on without a screen but loses control and rdp. This has to happen
    // before the features are stored in requested, because on_session_started builds the granted
    // set from that copy.
    features.control = false;
    features.rdp = false;
  }
  requested = features;
  requested_unattended = req.unattended;

  json::Value details = audit::session_record(req.session_id, req.tech_name);
  details.add("reason", json::Value::from_string(req.reason));
  details.add("features", features.to_value());
  // The user sees cleaned texts; the audit keeps what the hub sent.
  const std::string shown_name = display_line(req.tech_name, kMaxShownNameChars);

  if (req.unattended) {
    // A connection granted as Quick Support takes no unattended sessions. The audit event has the
    // same name as the one for a missing password; its "quick" member tells the two apart.
    if (quick_granted) {
      json::Value data = audit::session_record(req.session_id, req.tech_name);
      data.add("quick", json::Value::from_bool(true));
      audit.log("unattended.unavailable", data);
      refuse();
      return;
    }
    const auto record = stores.unattended_password->stored();
    if (!record) {
      audit.log("unattended.unavailable", audit::session_record(req.session_id, req.tech_name));
      refuse();
      return;
    }
    bool locked = false;
    {
      // The mutex is held for this query alone and is released before the audit and the key
      // exchange. The guard lives in the stores and not in the request, so failures that
      // on_code_attempt recorded for earlier requests count here.
      std::lock_guard lock(stores.unattended_guard->mutex);
      locked = stores.unattended_guard->guard.locked(services->clock->now());
    }
    if (locked) {
      audit.log("unattended.locked", audit::session_record(req.session_id, req.tech_name));
      refuse();
      return;
    }
    // The stored hash is combined with the session id to form the password. The response below
    // carries the salt kept beside the hash, not the hash.
    const auto password = vl_protocol::pake::Password::unattended(req.session_id.bytes, record->hash);
    // The last argument is the code to show. An unattended request has none, which is why
    // on_awaiting_code shows nothing for it.
    auto created = Pending::create(req.session_id, req.tech_name, password, std::nullopt);
    if (!created) {
      // No random source: the request cannot be paired.
      refuse();
      return;
    }
    send_control(msg::ConsentResponse{req.session_id, true, bytes_of(created->share), record->salt, true});
    audit.log("unattended.requested", details);
    ui(UiEvent::Activity{shown_name + " is connecting with your unattended password"});
    pending = std::move(created->pending);
    return;
  }

  // The attended path sends the hub no answer from here and creates no exchange. It remembers the
  // request as a prompt, with the name as sent, and puts the question to the user.
  audit.log("consent.requested", details);
  prompt = Prompt{req.session_id, req.tech_name};
  const auto labels = features.intersect(stores.policy->load()).describe();
  ui(UiEvent::Consent{req.session_id, shown_name, display_line(req.reason), labels});
}

void Engine::on_awaiting_code(msg::AwaitingCode m) {
  // A message for another session is dropped, as is one for an unattended request, which has no
  // code to show.
  if (!pending || pending->session_id != m.session_id || !pending->code) return;
  ui(UiEvent::Code{*pending->code, m.expires_at});
}

void Engine::on_code_attempt(msg::CodeAttempt m) {
  if (!pending || pending->session_id != m.session_id) return;
  const vl_protocol::Uuid id = m.session_id;
  // An exchange serves one attempt, so it leaves its slot before it is verified. After a success
  // the slot stays empty and a repeated attempt gets a negative verdict without being counted;
  // after a failure the slot is refilled below with a fresh exchange.
  auto exchange = std::move(pending->exchange);
  pending->exchange.reset();
  if (!exchange) {
    // An earlier attempt verified; the pairing is done.
    send_control(msg::CodeVerdict{id, false, std::nullopt, std::nullopt});
    return;
  }
  auto verified = std::move(*exchange).verify(m.tech_share, m.confirm);
  if (verified) {
    // The cipher marks the pairing as done: on_session_started ends the request if it is absent.
    pending->cipher.emplace(std::move(verified->cipher));
    if (pending->unattended) {
      std::lock_guard lock(stores.unattended_guard->mutex);
      stores.unattended_guard->guard.clear();
    }
    const auto& c = verified->confirmation;
    send_control(msg::CodeVerdict{id, true, vl_protocol::Bytes(c.begin(), c.end()), std::nullopt});
    return;
  }

  ++pending->attempts;
  bool guard_locked = false;
  if (pending->unattended) {
    std::lock_guard lock(stores.unattended_guard->mutex);
    // A true result ends this request even on its first wrong attempt, since the guard also counts
    // failures from before it. Attended requests do not touch the guard.
    guard_locked = stores.unattended_guard->guard.record_failure(services->clock->now());
  }
  // In an attended request, wrong attempts 1 to 4 each lead to a new exchange, and the fifth makes
  // 5 >= 5 true and ends the request with LockedOut.
  const bool given_up = guard_locked || pending->attempts >= kMaxCodeAttempts;
  json::Value data = audit::session_record(id, pending->tech_name);
  data.add("wrong", json::Value::from_unsigned(pending->attempts));
  data.add("unattended", json::Value::from_bool(pending->unattended));
  data.add("error", json::Value::from_string(std::string(vl_protocol::pake::display(verified.error()))));
  data.add("givenUp", json::Value::from_bool(given_up));
  audit.log("session.code_rejected", data);

  std::optional<vl_protocol::pake::AgentExchange> fresh;
  if (!given_up) {
    auto next = vl_protocol::pake::AgentExchange::create(pending->password);
    if (next) fresh.emplace(std::move(next).value());
  }
  // There is no fresh exchange either because the attempts are used up or because creating one
  // failed; the end reason tells which. The hub gets the verdict on this attempt first, then the
  // end of the session.
  if (!fresh) {
    send_control(msg::CodeVerdict{id, false, std::nullopt, std::nullopt});
    const auto reason = given_up ? msg::EndReason::LockedOut : msg::EndReason::Error;
    send_control(msg::EndSession{id, reason});
    end_local(reason);
    return;
  }
  // The share must be read before the exchange moves into pending, because fresh is in a
  // moved-from state afterwards.
  const auto share = bytes_of(fresh->share());
  pending->exchange = std::move(fresh);
  send_control(msg::CodeVerdict{id, false, std::nullopt, share});
}

void Engine::on_session_started(msg::SessionStarted m) {
  if (!pending || pending->session_id != m.session_id) return;
  // Taking the request out first means that it is gone on both paths below, whether or not the
  // session starts.
  Pending taken = std::move(*pending);
  pending.reset();
  if (!taken.cipher) {
    audit.log("session.start_without_code", audit::session_record(m.session_id));
    send_control(msg::EndSession{m.session_id, msg::EndReason::Error});
    // The request is already gone, so ending locally tells the front end nothing; it
    // would go on showing the code.
    const bool told = busy();
    end_local(msg::EndReason::Error);
    if (!told) ui(UiEvent::Ended{msg::EndReason::Error});
    return;
  }
  // No feature beyond what the consent prompt listed.
  msg::Features granted = requested.intersect(stores.policy->load());
  // Windows update needs the hub's consent on top of the request and the local policy.
  if (!m.allow_windows_update) granted.windows_update = false;
  start_active(m.session_id, std::move(m.tech_name), std::move(*taken.cipher), granted, requested_unattended);
}

}  // namespace vl_agent::net
