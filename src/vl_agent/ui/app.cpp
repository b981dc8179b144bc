/*
 * Holds the state behind the agent's window and changes it from two sides: engine events drained
 * by intake, and the user's actions, which become commands sent through the ports. Event handlers
 * set the screen at once, while deny and later only ask for a change in next_, which end_frame
 * carries out. Countdowns for consent and session length use the steady clock; code and invitation
 * expiry use UTC, because they arrive as points in time. Password fields are wiped after each save
 * or removal, when their section closes and on destruction.
 */
#include "vl_agent/ui/app.hpp"

#include <fmt/format.h>

#include "vl_agent/engine/display_text.hpp"
#include "vl_agent/engine/overloaded.hpp"
#include "vl_agent/state/cmdpass.hpp"
#include "vl_agent/state/enrollment.hpp"
#include "vl_agent/state/wipe.hpp"
#include "vl_agent/ui/format.hpp"
#include "vl_protocol/json.hpp"

namespace vl_agent::ui {

namespace ts = vl_protocol::time;
using net::UiCmd;
using net::UiEvent;

Clock Clock::system() {
  return Clock{[] { return std::chrono::steady_clock::now(); }, [] { return audit::system_now(); }};
}

AgentApp::AgentApp(Ports ports, WindowShell& shell, Clock clock, std::string machine_id,
                   vl_protocol::messages::Branding branding)
    : ports_(std::move(ports)), shell_(shell), clock_(std::move(clock)) {
  s_.machine_id = std::move(machine_id);
  // The cached branding holds the hub's texts as they came; the engine's events are clean.
  s_.branding = net::display_branding(std::move(branding));
}

// Overwrites passwords that were typed but neither saved nor removed.
AgentApp::~AgentApp() {
  wipe_password_fields();
}

// An unset port drops the command without a word; callers change their own state either way.
void AgentApp::send(UiCmd cmd) {
  if (ports_.send) ports_.send(std::move(cmd));
}

// Logs the bare event name with an empty object, so no password or error text reaches the audit
// trail from here.
void AgentApp::audit(std::string_view event) {
  if (ports_.audit) ports_.audit->log(event, vl_protocol::json::Value::object());
}

// Drains both queues in one call, events first. Events are applied in order, while of several
// waiting update notices only the last one stays.
void AgentApp::intake() {
  if (ports_.next_event) {
    while (auto event = ports_.next_event()) apply(*event);
  }
  if (ports_.next_update) {
    while (auto notice = ports_.next_update()) s_.update = std::move(*notice);
  }
}

void AgentApp::apply(const UiEvent& event) {
  apply_one(event.value);
}

void AgentApp::apply_one(const UiEvent::Variant& v) {
  // One handler per event, none left out: a new event does not compile until it has one.
  std::visit(net::Overloaded{
                 [&](const UiEvent::Connection& e) { on_connection(e); },
                 [&](const UiEvent::Consent& e) { on_consent(e); },
                 [&](const UiEvent::Code& e) { on_code(e); },
                 [&](const UiEvent::Started& e) { on_started(e); },
                 [&](const UiEvent::Ended& e) { on_ended(e); },
                 [&](const UiEvent::SecureDesktop& e) { on_secure_desktop(e); },
                 [&](const UiEvent::Activity& e) { on_activity(e); },
                 [&](const UiEvent::Branding& e) { on_branding(e); },
                 [&](const UiEvent::Chat& e) { on_chat(e); },
                 [&](const UiEvent::Elevated& e) { on_elevated(e); },
                 [&](const UiEvent::Untrusted& e) { on_untrusted(e); },
                 [&](const UiEvent::Registered& e) { on_registered(e); },
                 [&](const UiEvent::EnrollInvite& e) { on_enroll_invite(e); },
                 [&](const UiEvent::Enrollment& e) { on_enrollment(e); },
             },
             v);
}

void AgentApp::on_connection(const UiEvent::Connection& e) {
  s_.connected = e.connected;
  s_.status = e.text;
}

// Replaces whatever screen was shown and brings the window to the front, since the request runs
// out by itself. The deadline is on the steady clock, so setting the system time neither shortens
// nor extends it.
void AgentApp::on_consent(const UiEvent::Consent& e) {
  s_.notice.reset();
  s_.screen = screen::Consent{e.tech_name, consent_text(e.reason, e.features),
                              clock_.steady() + kConsentTimeout, e.session_id};
  shell_.set_inner_size(kIdleSize.width, kIdleSize.height);
  shell_.set_level(Level::AlwaysOnTop);
  shell_.restore();
  shell_.focus();
}

void AgentApp::on_code(const UiEvent::Code& e) {
  s_.screen = screen::Code{e.code, e.expires_at};
}

// Activity and chat are cleared here and not in on_ended, so the lines of a finished session stay
// in the state until the next one starts.
void AgentApp::on_started(const UiEvent::Started& e) {
  s_.help_sent.reset();
  s_.activity.clear();
  s_.chat.clear();
  s_.chat_open = false;
  // Without screen sharing the session starts as view-only, and set_view_only then refuses to
  // change that.
  s_.screen = screen::Active{session_title(e.tech_name, e.unattended), clock_.steady(), !e.screen, e.screen};
  shell_.set_inner_size(kSessionSize.width, kSessionSize.height);
  shell_.set_level(Level::AlwaysOnTop);
  shell_.restore();
  shell_.focus();
}

// Resets what belongs to the session: an elevated program or secure desktop whose closing event
// never came must not show up in the next one.
void AgentApp::on_ended(const UiEvent::Ended& e) {
  s_.notice = end_text(e.reason);
  s_.secure_desktop = false;
  s_.elevated_running = 0;
  s_.screen = screen::Idle{};
  shell_.set_inner_size(kIdleSize.width, kIdleSize.height);
  shell_.set_level(Level::Normal);
}

void AgentApp::on_secure_desktop(const UiEvent::SecureDesktop& e) {
  s_.secure_desktop = e.active;
}

void AgentApp::on_activity(const UiEvent::Activity& e) {
  s_.activity.push_back(e.text);
  while (s_.activity.size() > kMaxActivity) s_.activity.pop_front();
}

void AgentApp::on_branding(const UiEvent::Branding& e) {
  if (e.branding == s_.branding) return;
  s_.branding = e.branding;
  s_.branding_dirty = true;
}

void AgentApp::on_chat(const UiEvent::Chat& e) {
  // Decided before chat_open changes, because the window is resized and focused only when this
  // line opens the chat. The user's own lines do not open it, and a line arriving in an open chat
  // does not take the focus.
  const bool opens = !e.mine && !s_.chat_open;
  if (opens) s_.chat_open = true;
  s_.chat.push_back(ChatLine{e.from, e.text, e.mine});
  // Counts every line added, the user's own included, and is not reduced when old lines are
  // dropped, so it still moves once chat has reached kMaxChat.
  ++s_.chat_received;
  while (s_.chat.size() > kMaxChat) s_.chat.pop_front();
  if (opens) {
    shell_.set_inner_size(kChatSize.width, kChatSize.height);
    shell_.focus();
  }
}

// Counts programs running at the same time: two starts and one end leave 1. An end at zero is
// ignored, so the count cannot go below it.
void AgentApp::on_elevated(const UiEvent::Elevated& e) {
  if (e.running) {
    ++s_.elevated_running;
  } else if (s_.elevated_running > 0) {
    --s_.elevated_running;
  }
}

// Repeated events for the certificate already being asked about, or for the one last dismissed, do
// not prompt again. A different fingerprint replaces the pending question.
void AgentApp::on_untrusted(const UiEvent::Untrusted& e) {
  if (s_.untrusted && s_.untrusted->cert.fingerprint == e.cert.fingerprint) return;
  if (s_.dismissed_fingerprint == e.cert.fingerprint) return;
  s_.untrusted = PendingCert{e.server, e.cert};
  shell_.set_inner_size(kTrustSize.width, kTrustSize.height);
  shell_.focus();
}

// Only a quick registration has a support id and may allow enrolling; any other clears both, and
// shown_id falls back to the machine id.
void AgentApp::on_registered(const UiEvent::Registered& e) {
  if (e.quick) {
    s_.support_id = enrollment::grouped(e.id);
    s_.enroll_allowed = e.enroll;
  } else {
    s_.support_id.reset();
    s_.enroll_allowed = false;
  }
  s_.managed_by = e.company;
}

void AgentApp::on_enroll_invite(const UiEvent::EnrollInvite& e) {
  s_.invite = Invite{e.company, e.tech_name, e.invite_id, e.expires_at};
  shell_.set_inner_size(kInviteSize.width, kInviteSize.height);
  shell_.restore();
  shell_.focus();
}

// A failure is always put in the enrolment section's status line, and also in the notice when that
// section is closed, where the line alone would go unseen.
void AgentApp::on_enrollment(const UiEvent::Enrollment& e) {
  if (e.ok) {
    s_.managed_by = e.managed ? e.company : std::string();
    s_.enroll_open = false;
    s_.notice = e.message;
  } else {
    s_.enroll_status = StatusLine{false, e.message};
    if (!s_.enroll_open) s_.notice = e.message;
  }
}

// Returns true once per branding change: it clears the mark that on_branding set and raises the
// generation. Several changes between two calls count as one.
bool AgentApp::take_branding() {
  if (!s_.branding_dirty) return false;
  s_.branding_dirty = false;
  ++s_.branding_generation;
  shell_.set_title(s_.branding.product_name);
  return true;
}

void AgentApp::close_requested() {
  if (!std::holds_alternative<screen::Idle>(s_.screen)) send(UiCmd::Disconnect{});
}

// Both branches read the pending certificate, so it is reset last. A refusal is remembered by
// fingerprint, one at a time, and on_untrusted checks it.
void AgentApp::answer_trust(bool trust) {
  if (!s_.untrusted) return;
  if (trust) {
    send(UiCmd::TrustCert{s_.untrusted->cert.trust_entries()});
    s_.status = "Connecting...";
  } else {
    s_.dismissed_fingerprint = s_.untrusted->cert.fingerprint;
  }
  s_.untrusted.reset();
}

bool AgentApp::invite_due() {
  if (!s_.invite) return false;
  // An invitation is still due in the instant it expires and is dropped after that, without an
  // answer being sent.
  if (s_.invite->expires_at < clock_.utc()) {
    s_.invite.reset();
    return false;
  }
  return true;
}

void AgentApp::answer_invite(bool accept) {
  if (!s_.invite) return;
  // The id is copied first because the reset destroys the invitation it is in.
  const auto id = s_.invite->invite_id;
  s_.invite.reset();
  send(UiCmd::EnrollAnswer{id, accept});
  shell_.set_inner_size(kIdleSize.width, kIdleSize.height);
}

// Carries out the screen change asked for during the frame. Until then s_.screen stays as it was,
// so pointers into it remain valid while the frame is handled.
void AgentApp::end_frame() {
  if (!next_) return;
  Screen next = std::move(*next_);
  next_.reset();
  // Going from Idle to Idle is how later() puts an update notice away. Leaving Consent for Idle
  // keeps the notice.
  if (std::holds_alternative<screen::Idle>(next) && std::holds_alternative<screen::Idle>(s_.screen)) {
    s_.update = UpdateNotice{};
  }
  s_.screen = std::move(next);
  // Undoes the always-on-top level that on_consent set, which deny() leaves in place.
  shell_.set_level(Level::Normal);
}

std::string AgentApp::shown_id() const {
  return s_.support_id ? *s_.support_id : s_.machine_id;
}

// Blanks only make the id easier to read, so the copied text goes without them.
std::string AgentApp::id_for_clipboard() const {
  return without_blanks(shown_id());
}

void AgentApp::request_help() {
  if (!s_.connected) return;
  std::string message;
  if (has_content(s_.help_text)) {
    message = std::exchange(s_.help_text, std::string());
  } else {
    message = "Help requested";
  }
  // Must come before the move below, which empties the message. A field without content was
  // replaced by a fixed text, so a request differs from the empty one cancel_help sends.
  send(UiCmd::RequestHelp{message});
  s_.help_sent = std::move(message);
}

void AgentApp::cancel_help() {
  send(UiCmd::RequestHelp{std::string()});
  s_.help_sent.reset();
}

void AgentApp::toggle_enroll() {
  s_.enroll_open = !s_.enroll_open;
  // Clears the result of an earlier attempt, so that it is not shown when the section opens again.
  s_.enroll_status.text.reset();
}

bool AgentApp::join_enabled() const {
  return ui::join_enabled(s_.connected, s_.enroll_code);
}

// Sending empties the code field; the outcome comes later through on_enrollment.
void AgentApp::join() {
  if (!join_enabled()) return;
  send(UiCmd::EnrollCode{std::exchange(s_.enroll_code, std::string())});
  s_.enroll_status = StatusLine{true, std::string("Checking the code...")};
}

bool AgentApp::password_set() const {
  return ports_.cmdpass && ports_.cmdpass->load().has_value();
}

// Asks for the size again on each call while the section is open, so a size set by an event
// handler in between does not last.
void AgentApp::password_section_frame() {
  if (s_.password_open) shell_.set_inner_size(kPasswordSize.width, kPasswordSize.height);
}

namespace {
// Room for the longest password the store takes, so that typing never moves a field to a
// bigger buffer and leaves the old one behind unwiped.
constexpr std::size_t kPasswordFieldBytes = cmdpass::kMaxChars * 4;
}  // namespace

void AgentApp::toggle_password() {
  s_.password_open = !s_.password_open;
  s_.password_message.text.reset();
  if (s_.password_open) {
    for (std::string* field : {&s_.current_password, &s_.new_password, &s_.repeat_password})
      field->reserve(kPasswordFieldBytes);
  } else {
    wipe_password_fields();
    shell_.set_inner_size(kIdleSize.width, kIdleSize.height);
  }
}

void AgentApp::wipe_password_fields() {
  secret::wipe(s_.current_password);
  secret::wipe(s_.new_password);
  secret::wipe(s_.repeat_password);
}

void AgentApp::save_password() {
  if (s_.new_password != s_.repeat_password) {
    s_.password_message = StatusLine{false, std::string("Passwords do not match")};
  } else if (!ports_.cmdpass) {
    s_.password_message = StatusLine{false, std::string("The password store is not available")};
  } else {
    std::optional<std::string_view> current;
    // With no password stored, current stays empty, and whatever was typed in that field is not
    // passed on. Otherwise it is a view into the field, so the wipe has to wait until set() has
    // returned.
    if (password_set()) current = s_.current_password;
    auto result = ports_.cmdpass->set(current, s_.new_password);
    if (result) {
      audit("command_password.set");
      s_.password_message = StatusLine{true, std::string("Command password saved")};
    } else {
      s_.password_message = StatusLine{false, result.error()};
    }
  }
  // Runs on every path, a mismatch or failure included, so each new attempt means typing the
  // passwords again.
  wipe_password_fields();
}

void AgentApp::remove_password() {
  if (!ports_.cmdpass) {
    s_.password_message = StatusLine{false, std::string("The password store is not available")};
  } else {
    auto result = ports_.cmdpass->remove(s_.current_password);
    if (result) {
      audit("command_password.removed");
      s_.password_message = StatusLine{true, std::string("Removed - remote commands are disabled")};
    } else {
      s_.password_message = StatusLine{false, result.error()};
    }
  }
  wipe_password_fields();
}

void AgentApp::install_update() {
  if (!s_.update.offer || !s_.update.offer->package) return;
  const auto offer = *s_.update.offer;
  // This error stands when no install port is set, so that case is reported like any other failed
  // installation.
  vl_protocol::Result<void> result = vl_protocol::err("updates cannot be installed from this window");
  if (ports_.install) result = ports_.install(offer);
  // Success does not come back: the process ends and the new version starts.
  if (!result) {
    s_.notice = fmt::format("update failed: {}", result.error());
    s_.update = UpdateNotice{};
  }
}

void AgentApp::later() {
  next_ = screen::Idle{};
}

void AgentApp::check_for_updates() {
  if (ports_.check_updates) ports_.check_updates();
}

// Whole seconds, rounded down: with 900 ms left it returns 0 although consent_timeout does not
// fire yet.
std::int64_t AgentApp::consent_seconds_left() const {
  const auto* c = std::get_if<screen::Consent>(&s_.screen);
  if (c == nullptr) return 0;
  const auto left = c->deadline - clock_.steady();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(left).count();
}

bool AgentApp::consent_timeout() {
  const auto* c = std::get_if<screen::Consent>(&s_.screen);
  if (c == nullptr || clock_.steady() < c->deadline) return false;
  deny();  // once: deny() does nothing while a screen change is already asked for
  return true;
}

// Leaves the screen alone; the engine's next code, start or end event replaces it.
void AgentApp::accept() {
  if (const auto* c = std::get_if<screen::Consent>(&s_.screen)) send(UiCmd::Accept{c->session_id});
}

void AgentApp::deny() {
  const auto* c = std::get_if<screen::Consent>(&s_.screen);
  // A pending change means the answer was already given in this frame, so a click and the timeout
  // together send one refusal.
  if (c == nullptr || next_) return;
  send(UiCmd::Deny{c->session_id});
  next_ = screen::Idle{};
}

std::int64_t AgentApp::code_seconds_left() const {
  const auto* c = std::get_if<screen::Code>(&s_.screen);
  if (c == nullptr) return 0;
  const auto now = clock_.utc();
  // Expiry at 1000 gives 60 at 940, and 0 rather than -5 at 1005.
  const std::int64_t left = c->expires_at.seconds - now.seconds;
  return left > 0 ? left : 0;
}

std::int64_t AgentApp::session_seconds() const {
  const auto* a = std::get_if<screen::Active>(&s_.screen);
  if (a == nullptr) return 0;
  const auto run = clock_.steady() - a->started;
  if (run <= std::chrono::steady_clock::duration::zero()) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(run).count();
}

void AgentApp::disconnect() {
  send(UiCmd::Disconnect{});
}

// Sends a command only for a real change in a session with screen sharing, so calling it
// repeatedly with the same value costs nothing.
void AgentApp::set_view_only(bool view_only) {
  auto* a = std::get_if<screen::Active>(&s_.screen);
  if (a == nullptr || !a->screen || a->view_only == view_only) return;
  a->view_only = view_only;
  send(UiCmd::SetViewOnly{view_only});
}

void AgentApp::toggle_chat() {
  s_.chat_open = !s_.chat_open;
  const Size size = s_.chat_open ? kChatSize : kSessionSize;
  shell_.set_inner_size(size.width, size.height);
}

// Returns whether a message went out; the input is emptied only then. The line is not added to the
// chat here: on_chat adds it when the engine reports it.
bool AgentApp::send_chat() {
  if (!has_content(s_.chat_input)) return false;
  send(UiCmd::SendChat{std::exchange(s_.chat_input, std::string())});
  return true;
}

}  // namespace vl_agent::ui
