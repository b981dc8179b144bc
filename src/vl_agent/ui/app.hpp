// The state of the user's window and every rule that changes it: event intake, the per-frame
// steps, and what each button does. The drawing layer (view.hpp) reads the state and calls
// the handlers; nothing here touches the toolkit, so the rules are tested without a display.
// Main thread only: one owner, no lock.
//
// Screens (`screen`):
//   any     -> Consent  Consent event
//   any     -> Code     Code event
//   any     -> Active   Started event
//   any     -> Idle     Ended event
//   Consent -> Idle     "Deny", or the 60 s deadline (the window then denies by itself)
//   Idle    -> Idle     "Later" on the update offer (drops the offer)
// "Accept", "Cancel" on the code and "Disconnect" only send a command; the engine's answering
// event changes the screen.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vl_agent/engine/ui_messages.hpp"
#include "vl_agent/state/audit.hpp"
#include "vl_agent/state/cmdpass.hpp"
#include "vl_agent/ui/shell.hpp"
#include "vl_agent/ui/update_notice.hpp"
#include "vl_protocol/dial/verifier.hpp"
#include "vl_protocol/messages/branding.hpp"
#include "vl_protocol/result.hpp"
#include "vl_protocol/time.hpp"
#include "vl_protocol/uuid.hpp"

namespace vl_agent::ui {

using SteadyTime = std::chrono::steady_clock::time_point;

// How long the user has to answer a consent prompt before the window denies it.
inline constexpr std::chrono::seconds kConsentTimeout{60};
// Lines kept: enough to follow a session, bounded however long it runs.
inline constexpr std::size_t kMaxActivity = 3;
inline constexpr std::size_t kMaxChat = 200;
// Longest wait between frames when nothing happens, so countdowns and events show.
inline constexpr std::chrono::milliseconds kRepaintInterval{250};

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};
inline constexpr Size kIdleSize{460, 300};
inline constexpr Size kPasswordSize{460, 420};
inline constexpr Size kSessionSize{560, 130};
inline constexpr Size kChatSize{560, 380};
inline constexpr Size kTrustSize{560, 420};
inline constexpr Size kInviteSize{520, 360};

struct Clock {
  std::function<SteadyTime()> steady;
  std::function<vl_protocol::time::Timestamp()> utc;
  static Clock system();
};

namespace screen {
struct Idle {
  bool operator==(const Idle&) const = default;
};
struct Consent {
  std::string tech_name;
  std::string text;  // the reason, an empty line and "Allows: ..."
  SteadyTime deadline;
  vl_protocol::Uuid session_id;
  bool operator==(const Consent&) const = default;
};
struct Code {
  std::string code;
  vl_protocol::time::Timestamp expires_at;
  bool operator==(const Code&) const = default;
};
struct Active {
  std::string title;
  SteadyTime started;
  bool view_only = false;
  bool screen = false;  // the screen is shared
  bool operator==(const Active&) const = default;
};
}  // namespace screen
using Screen = std::variant<screen::Idle, screen::Consent, screen::Code, screen::Active>;

struct ChatLine {
  std::string from;
  std::string text;
  bool mine = false;
  bool operator==(const ChatLine&) const = default;
};

struct Invite {
  std::string company;
  std::string tech_name;
  vl_protocol::Uuid invite_id;
  vl_protocol::time::Timestamp expires_at;
  bool operator==(const Invite&) const = default;
};

struct PendingCert {
  std::string server;
  vl_protocol::dial::UntrustedCert cert;
};

// A line under a section: `ok`/`busy` matter only with a text.
struct StatusLine {
  bool flag = false;
  std::optional<std::string> text;
  bool operator==(const StatusLine&) const = default;
};

// The view model: everything the screens show. Text fields the user types into are edited
// in place by the drawing layer.
struct AppState {
  std::string machine_id;
  std::string status = "Starting...";
  bool connected = false;
  bool secure_desktop = false;
  std::uint32_t elevated_running = 0;
  std::deque<std::string> activity;
  std::deque<ChatLine> chat;
  // Chat lines received since the start, kept or not: the chat follows this count.
  std::uint64_t chat_received = 0;
  bool chat_open = false;
  std::string chat_input;
  vl_protocol::messages::Branding branding;
  bool branding_dirty = true;
  // Counts branding changes applied; the drawing layer reloads the logo when it moves.
  std::uint64_t branding_generation = 0;
  std::optional<std::string> support_id;
  std::string managed_by;
  bool enroll_allowed = false;
  bool enroll_open = false;
  std::string enroll_code;
  StatusLine enroll_status;  // flag: busy
  std::string help_text;
  std::optional<std::string> help_sent;
  std::optional<std::string> notice;
  UpdateNotice update;
  std::optional<PendingCert> untrusted;
  std::optional<std::string> dismissed_fingerprint;
  std::optional<Invite> invite;
  bool password_open = false;
  std::string current_password;
  std::string new_password;
  std::string repeat_password;
  StatusLine password_message;  // flag: ok
  Screen screen = screen::Idle{};
};

// The links to the rest of the process. Every callable is optional except `send`.
struct Ports {
  // Non-blocking: the next queued item, or nothing when empty or closed.
  std::function<std::optional<net::UiEvent>()> next_event;
  std::function<std::optional<UpdateNotice>()> next_update;
  // Never blocks; a command the engine can no longer take is dropped.
  std::function<void(net::UiCmd)> send;
  std::function<void()> check_updates;
  // Installs the offered package (which has one); returns only on failure, with the
  // sentence to show. Unset: updates cannot be installed from this window.
  std::function<vl_protocol::Result<void>(const UpdateOffer&)> install;
  std::shared_ptr<const cmdpass::CommandPassword> cmdpass;
  std::optional<audit::AuditLog> audit;
};

class AgentApp {
 public:
  AgentApp(Ports ports, WindowShell& shell, Clock clock, std::string machine_id,
           vl_protocol::messages::Branding branding);
  // Overwrites the password fields: the window may close with a password typed.
  ~AgentApp();
  AgentApp(const AgentApp&) = delete;
  AgentApp& operator=(const AgentApp&) = delete;

  const AppState& state() const { return s_; }
  // For the drawing layer's text fields and tests that set the scene.
  AppState& edit() { return s_; }

  // --- per-frame steps, in the order the drawing layer calls them ---
  // 1 and 2: drain the engine's events and the update notices without waiting.
  void intake();
  void apply(const net::UiEvent& event);
  // 4: true when the branding changed since it was last applied; sets the title.
  bool take_branding();
  // 5: the user asked to close the window.
  void close_requested();
  // 6: the trust dialog's answer.
  void answer_trust(bool trust);
  // 7: drops an expired invitation; true when one is to be shown.
  bool invite_due();
  void answer_invite(bool accept);
  // 9: applies the screen the panel asked for in this frame, if any.
  void end_frame();

  // --- idle screen ---
  std::string shown_id() const;
  std::string id_for_clipboard() const;
  bool help_enabled() const { return s_.connected; }
  void request_help();
  void cancel_help();
  void toggle_enroll();
  bool join_enabled() const;
  void join();
  // Reads the stored record: called on every frame that draws the idle screen.
  bool password_set() const;
  // Keeps the window tall enough while the section is open.
  void password_section_frame();
  void toggle_password();
  void save_password();
  void remove_password();
  void install_update();
  void later();
  void check_for_updates();

  // --- consent, code and session screens ---
  // Whole seconds left on the consent prompt (0 when past).
  std::int64_t consent_seconds_left() const;
  // Denies the prompt once its time is up; true when it did (the screen leaves this frame).
  bool consent_timeout();
  void accept();
  void deny();
  std::int64_t code_seconds_left() const;
  std::int64_t session_seconds() const;
  void disconnect();
  void set_view_only(bool view_only);
  void toggle_chat();
  // True when a line was sent (the field then gets the focus back).
  bool send_chat();

  const std::optional<Screen>& next_screen() const { return next_; }

 private:
  void send(net::UiCmd cmd);
  void apply_one(const net::UiEvent::Variant& v);
  void on_connection(const net::UiEvent::Connection& e);
  void on_consent(const net::UiEvent::Consent& e);
  void on_code(const net::UiEvent::Code& e);
  void on_started(const net::UiEvent::Started& e);
  void on_ended(const net::UiEvent::Ended& e);
  void on_secure_desktop(const net::UiEvent::SecureDesktop& e);
  void on_activity(const net::UiEvent::Activity& e);
  void on_branding(const net::UiEvent::Branding& e);
  void on_chat(const net::UiEvent::Chat& e);
  void on_elevated(const net::UiEvent::Elevated& e);
  void on_untrusted(const net::UiEvent::Untrusted& e);
  void on_registered(const net::UiEvent::Registered& e);
  void on_enroll_invite(const net::UiEvent::EnrollInvite& e);
  void on_enrollment(const net::UiEvent::Enrollment& e);
  void audit(std::string_view event);
  void wipe_password_fields();

  Ports ports_;
  WindowShell& shell_;
  Clock clock_;
  AppState s_;
  std::optional<Screen> next_;
};

}  // namespace vl_agent::ui
