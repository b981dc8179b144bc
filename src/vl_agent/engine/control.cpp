// Control messages from the hub: registration, update orders, enrollment, certificate
// pins, Wake-on-LAN, the hub's errors and the hub's end of a session. The consent and code
// exchange has its own file.
#include <fmt/format.h>

#include <utility>
#include <variant>

#include "vl_agent/engine/control_frame.hpp"
#include "vl_agent/engine/display_text.hpp"
#include "vl_agent/engine/engine.hpp"
#include "vl_agent/engine/overloaded.hpp"
#include "vl_agent/engine/wol_job.hpp"
#include "vl_agent/state/branding.hpp"
#include "vl_agent/state/enrollment.hpp"
#include "vl_agent/state/log.hpp"
#include "vl_agent/state/trust.hpp"
#include "vl_protocol/json.hpp"
#include "vl_protocol/trustpins.hpp"
#include "vl_protocol/utf8.hpp"
#include "vl_protocol/wol.hpp"

namespace vl_agent::net {

namespace msg = vl_protocol::messages;
namespace utf8 = vl_protocol::utf8;
using vl_protocol::json::Member;
using vl_protocol::json::Value;

namespace {

// Longest company and names taken from an invitation, in characters.
constexpr std::size_t kMaxInviteChars = 128;
// Longest enrollment failure text shown to the user, in characters.
constexpr std::size_t kMaxEnrollFailedChars = 300;
// A Wake-on-LAN order wakes at most this many machines.
constexpr std::size_t kMaxWakeMacs = 8;
// ...on at most this many local networks: each one costs two rounds of packets and a line
// in the audit trail, and a hub's list is otherwise only limited by the frame size.
constexpr std::size_t kMaxWakeNetworks = 16;
// The answer to an update request the worker had no room for.
constexpr std::string_view kUpdateBusyText = "the agent is busy with other requests: try again later";

// The invitation's company as its audit record keeps it: control characters dropped, then at
// most `max_chars` characters kept. The user sees it through display_line.
std::string clean_text(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t kept = 0;
  while (!text.empty() && kept < max_chars) {
    if (const auto d = utf8::decode(text)) {
      // Control characters use up none of the limit: with max_chars 2, the characters A, line
      // feed, B, C give "AB". Other characters are copied as their original bytes, so nothing is
      // encoded again.
      if (!utf8::is_control(d->code_point)) {
        out.append(text.substr(0, d->length));
        ++kept;
      }
      text.remove_prefix(d->length);
    } else {
      // Bytes that do not decode are replaced by one U+FFFD for the whole invalid prefix, which
      // counts as one character. Removing that prefix is what moves the loop past them.
      const std::size_t bad = utf8::invalid_prefix_length(text);
      utf8::append(out, utf8::kReplacement);
      ++kept;
      text.remove_prefix(bad);
    }
  }
  return out;
}

Value company_detail(const std::string& company) {
  return Value::object({Member{"company", Value::from_string(company)}});
}

std::string dotted(const vl_protocol::wol::Ipv4& ip) {
  return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]);
}

}  // namespace

void Engine::on_control(msg::ControlMsg message) {
  // std::visit needs a match for every alternative, so a new message type must be given a handler
  // or a place in the Ignored list before this compiles. Handlers that take a plain reference may
  // move from the message, since this method owns it.
  std::visit(
      Overloaded{
          [&](msg::Registered& m) { on_registered(std::move(m)); },
          [&](const msg::CheckUpdatesNow&) { on_check_updates_now(); },
          [&](const msg::SessionEnded& m) { on_session_ended(m); },
          [&](const msg::Unenrolled& m) { on_unenrolled(m); },
          [&](const msg::Enrolled& m) { on_enrolled(m); },
          [&](const msg::EnrollFailed& m) { on_enroll_failed(m); },
          [&](const msg::EnrollInvite& m) { on_enroll_invite(m); },
          [&](const msg::TrustPins& m) { on_trust_pins(m); },
          [&](const msg::WakeOnLan& m) { on_wake_on_lan(m); },
          [&](const msg::Error& m) { on_hub_error(m); },
          [&](msg::ConsentRequest& m) { on_consent_request(std::move(m)); },
          [&](msg::AwaitingCode& m) { on_awaiting_code(std::move(m)); },
          [&](msg::CodeAttempt& m) { on_code_attempt(std::move(m)); },
          [&](msg::SessionStarted& m) { on_session_started(std::move(m)); },
          // Not for an agent: ignored without answer or log.
          Ignored<msg::RegisterAgent, msg::EnrollAnswer, msg::EnrollWithCode, msg::BitLockerReport,
                  msg::InventoryUpdate, msg::ConsentResponse, msg::CodeVerdict, msg::HelpRequest,
                  msg::PasskeyBegin, msg::AuthTechPasskey, msg::AuthTechCode, msg::ListTenants,
                  msg::InviteEnroll, msg::AuthTech, msg::RequestSession, msg::SubmitCode, msg::ListAgents,
                  msg::WakeClient, msg::GetBitLockerKeys, msg::EndSession, msg::AuthOk, msg::PasskeyChallenge,
                  msg::TechSession, msg::Tenants, msg::EnrollResult, msg::TechBranding, msg::Agents,
                  msg::SessionPending, msg::HelpRequested, msg::CodeRejected, msg::BitLockerKeys,
                  msg::WakeResult, msg::UpdateClientNow, msg::UpdateStatus>{},
      },
      message.msg);
}

void Engine::on_registered(msg::Registered m) {
  using vl_protocol::sysupdate::SysUpdateCmd;
  // A channel name that fails validation is not passed on; a status request takes its place. When
  // the hub names no channel, no update request is made here.
  if (m.update_channel) {
    if (msg::valid_update_channel(*m.update_channel))
      update_request(out, SysUpdateCmd{SysUpdateCmd::SetChannel{*m.update_channel}});
    else
      update_request(out, SysUpdateCmd{SysUpdateCmd::Status{}});
  }
  registered = true;
  // What the hub granted may differ from what was asked for, which is in quick. The enrollment and
  // unattended handlers go by quick_granted.
  quick_granted = m.quick;
  if (!m.quick && quick)
    log::net()->warn("the server does not support Quick Support: registered as a normal client");
  // A Quick Support connection sends neither inventory updates nor BitLocker keys, even if the hub
  // asks for them.
  inventory_updates = m.inventory_updates && !m.quick;
  escrow_bitlocker = m.escrow_bitlocker && !m.quick;
  const std::string shown = enrollment::grouped(m.machine_id);
  ui(UiEvent::Connection{true, m.quick ? "Connected - support ID " + shown : "Connected - ID " + shown});
  ui(UiEvent::Registered{m.machine_id, m.quick, m.enroll, m.quick ? std::string() : display_line(company)});
  // Without a look from the hub the default one is used, and it is cached as well, so a look saved
  // earlier does not stay in the cache. This is the last use of m.branding, which is moved from
  // here.
  const msg::Branding brand = m.branding ? std::move(*m.branding) : msg::Branding::default_branding();
  branding::save_cache(brand, services->env);
  ui(UiEvent::Branding{display_branding(brand)});
}

void Engine::on_check_updates_now() {
  using vl_protocol::sysupdate::SysUpdateCmd;
  update_request(out, SysUpdateCmd{SysUpdateCmd::CheckUpdatesNow{}});
}

void Engine::on_session_ended(const msg::SessionEnded& m) {
  // The hub's message may concern a session that is no longer the current one; comparing the ids
  // keeps it from ending another session.
  if (current_session() == m.session_id) end_local(m.reason);
}

void Engine::on_unenrolled(const msg::Unenrolled& m) {
  const auto dir = paths::data_dir(services->env);
  // Saving without a tenant key is what ends the management; the company name is kept, cut to its
  // limit. The save comes before the audit record, the success text and the reconnect, so none of
  // these happens if it fails.
  const auto saved = enrollment::save(
      dir, enrollment::Enrollment{std::nullopt, utf8::first_chars(m.company, enrollment::kMaxCompanyChars)});
  if (!saved) {
    // The old tenant key is still on disk and would register as managed again: say so.
    ui(UiEvent::Enrollment{false, true, display_line(m.company),
                           "Could not save the setting: " + saved.error()});
    return;
  }
  audit.log("enroll.stopped", company_detail(m.company));
  const std::string shown = display_line(m.company);
  const std::string who = shown.empty() ? std::string("Your support company") : shown;
  // The first flag tells whether the change worked, the second whether the computer is managed
  // afterwards: true and false here, false and true for the failed save above. The other
  // enrollment handlers fill the event the same way.
  ui(UiEvent::Enrollment{
      true, false, shown,
      who + " no longer manages this computer. Remote help with your permission still works."});
  // The running connection was registered with the old enrollment; the saved one takes effect at
  // the next registration.
  reconnect_requested = true;
}

void Engine::on_enrolled(const msg::Enrolled& m) {
  // Enrollment is accepted on a Quick Support connection only. On a normal one the message is
  // dropped, and the stored enrollment stays as it is.
  if (!quick_granted) return;
  // As in on_unenrolled, the setting must be on disk before success is reported, because the
  // reconnect depends on it. A failure leaves the connection as it was, with both flags false.
  const auto saved = enrollment::set_managed(paths::data_dir(services->env), m.tenant_key, m.company);
  if (!saved) {
    ui(UiEvent::Enrollment{false, false, display_line(m.company),
                           "Could not save the setting: " + saved.error()});
    return;
  }
  audit.log("enroll.accepted", company_detail(m.company));
  const std::string shown = display_line(m.company);
  ui(UiEvent::Enrollment{true, true, shown, "This computer is now managed by " + shown + "."});
  reconnect_requested = true;
}

void Engine::on_enroll_failed(const msg::EnrollFailed& m) {
  ui(UiEvent::Enrollment{false, false, {}, display_lines(m.message, kMaxEnrollFailedChars)});
}

void Engine::on_enroll_invite(const msg::EnrollInvite& m) {
  // One invitation is open at a time. A second one is declined under its own id, which leaves the
  // first on show, and a connection without the Quick Support grant declines them all.
  if (!quick_granted || invite) {
    send_control(msg::EnrollAnswer{m.invite_id, false});
    return;
  }
  const std::string cleaned = clean_text(m.company, kMaxInviteChars);
  // From here on invite is set, so further invitations are declined until it is cleared.
  invite = m.invite_id;
  audit.log("enroll.invited", Value::object({Member{"company", Value::from_string(cleaned)},
                                             Member{"tech", Value::from_string(m.tech_name)}}));
  ui(UiEvent::EnrollInvite{m.invite_id, display_line(m.company, kMaxInviteChars),
                           display_line(m.tenant_name, kMaxInviteChars),
                           display_line(m.tech_name, kMaxInviteChars), m.expires_at});
}

void Engine::on_trust_pins(const msg::TrustPins& m) {
  // The decision rests on the server's address and on the flag that on_registered sets, so the
  // same pins may be treated differently before and after registration.
  if (!vl_protocol::trustpins::may_learn(agent_config->server_url, registered)) return;
  // Pins from both lists of the message are learned together. They are joined in a copy because
  // the message is const.
  std::vector<std::string> pins = m.pins;
  pins.insert(pins.end(), m.spki.begin(), m.spki.end());
  trust::learn(data_dir, agent_config->trusted_certs, pins);
}

void Engine::on_wake_on_lan(const msg::WakeOnLan& m) {
  std::vector<vl_protocol::wol::Mac> macs;
  for (const auto& text : m.macs) {
    // The limit counts addresses that parsed, not texts: from ten texts of which two are
    // malformed, eight addresses still come out.
    if (macs.size() == kMaxWakeMacs) break;
    if (auto mac = vl_protocol::wol::parse_mac(text)) macs.push_back(*mac);
  }
  if (macs.empty()) return;
  auto broadcasts = vl_protocol::wol::broadcasts_24(m.ips);
  if (broadcasts.size() > kMaxWakeNetworks) broadcasts.resize(kMaxWakeNetworks);
  // The texts for the audit are made now because macs and targets move into the job below and
  // cannot be read after that.
  std::vector<Value> mac_texts;
  for (const auto& mac : macs) mac_texts.push_back(Value::from_string(vl_protocol::wol::format_mac(mac)));
  std::vector<std::string> targets;
  std::vector<Value> broadcast_texts;
  for (const auto& ip : broadcasts) {
    targets.push_back(dotted(ip));
    broadcast_texts.push_back(Value::from_string(targets.back()));
  }
  // Without a datagram factory no job is posted and no audit record is written.
  if (!services->datagrams) return;
  // The job owns all it uses and refers to neither the engine nor the message, so it may run after
  // this method has returned. The factory is called inside the job, and if it yields no sender, no
  // packets go out.
  const bool taken = services->worker->try_post(
      [factory = services->datagrams, macs = std::move(macs), targets = std::move(targets)] {
        if (auto sender = factory()) send_magic_packets(*sender, macs, targets);
      });
  if (!taken) {
    log::net()->debug("wake-on-lan: no worker free, packets not sent");
    return;
  }
  audit.log("wol.sent", Value::object({Member{"target", Value::from_string(m.target)},
                                       Member{"macs", Value::array(std::move(mac_texts))},
                                       Member{"broadcasts", Value::array(std::move(broadcast_texts))}}));
}

void Engine::on_hub_error(const msg::Error& m) {
  // The log keeps the hub's text as sent, while the front end gets it through display_line.
  log::net()->warn("server: {}", m.message);
  ui(UiEvent::Connection{false, display_line(m.message)});
}

void Engine::update_request(OutSender reply, vl_protocol::sysupdate::SysUpdateCmd cmd) {
  auto request = services->sysupdate;
  // Without an update service the request is dropped and the hub gets no answer.
  if (!request) return;
  // The command runs on the worker so that the engine task does not wait for it. The job holds its
  // own copies of the reply channel, the command and the service, and sends the resulting status
  // itself.
  const bool taken = services->worker->try_post([reply, cmd = std::move(cmd), request] {
    msg::UpdateStatus status;
    status.status = request(cmd);
    reply.send(ctrl(status));
  });
  if (!taken) {
    // Too many requests at once: this one is answered instead of ending the agent.
    msg::UpdateStatus status;
    status.status.state = "error";
    status.status.message = std::string(kUpdateBusyText);
    reply.send(ctrl(status));
  }
}

}  // namespace vl_agent::net
