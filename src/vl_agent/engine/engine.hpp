// The engine's state for one hub connection and the handlers that run on it: control
// messages from the hub, commands from the front end, session frames from the technician,
// and the consent, session start and session end steps. Built after each successful dial
// and dropped when the connection ends, so no prompt, pending request, session or
// invitation outlives its connection. Only the engine task (one strand) calls it, one
// handler at a time; handlers never block: slow work goes to the worker.
//
// A session passes through three records: the consent prompt (`prompt`), then the accepted
// request waiting for the technician's proof (`pending`), then the running session
// (`active`). At most one of each exists; a new request is refused while any does.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vl_agent/engine/external.hpp"
#include "vl_agent/engine/frames.hpp"
#include "vl_agent/engine/records.hpp"
#include "vl_agent/engine/ui_messages.hpp"
#include "vl_agent/platform/clipboard.hpp"
#include "vl_agent/platform/datagram.hpp"
#include "vl_agent/runtime/clock.hpp"
#include "vl_agent/runtime/heap.hpp"
#include "vl_agent/runtime/mounts.hpp"
#include "vl_agent/runtime/timings.hpp"
#include "vl_agent/runtime/worker.hpp"
#include "vl_agent/session/commands.hpp"
#include "vl_agent/session/elevated.hpp"
#include "vl_agent/session/files.hpp"
#include "vl_agent/session/tunnel.hpp"
#include "vl_agent/state/audit.hpp"
#include "vl_agent/state/config.hpp"
#include "vl_agent/state/paths.hpp"
#include "vl_agent/state/stores.hpp"
#include "vl_protocol/code.hpp"
#include "vl_protocol/messages/control.hpp"
#include "vl_protocol/sysupdate.hpp"

namespace vl_agent::capture {
struct CaptureDeps;
}

namespace vl_agent::net {

using InputSender = input::InputSender;
// Longest chat message, in characters, either way: a few paragraphs, not a document.
inline constexpr std::size_t kMaxChatChars = 2000;
// Asks the system-update helper to carry out an order; blocking.
using SysUpdateRequest =
    std::function<vl_protocol::messages::ClientUpdateStatus(const vl_protocol::sysupdate::SysUpdateCmd&)>;

// Collaborators that live as long as the engine task and are shared by every engine.
struct EngineServices {
  // Where the data directory and the branding cache are looked up.
  runtime::Environment env = runtime::Environment::process();
  std::shared_ptr<const runtime::Clock> clock = runtime::system_clock();
  runtime::EngineTimings timings;
  // Runs update requests and Wake-on-LAN jobs; a full worker refuses the job.
  std::shared_ptr<runtime::BoundedWorker> worker = std::make_shared<runtime::BoundedWorker>();
  // The update helper of this platform, which answers every order with "disabled".
  SysUpdateRequest sysupdate = vl_agent::sysupdate::request;
  // Wake-on-LAN broadcasts; none: Wake-on-LAN orders are not carried out.
  platform::DatagramSenderFactory datagrams;
  // Where one-time codes come from.
  vl_protocol::code::RandomSource random = vl_protocol::code::os_random;
  // The capture task of a session with the screen feature and the pool its grabs run on;
  // without a task, sessions run without screen capture.
  std::function<boost::asio::awaitable<void>(capture::CaptureDeps)> capture_task;
  std::optional<boost::asio::any_io_executor> blocking;
  // The desktop's clipboard, opened once per request.
  platform::ClipboardOpener clipboard = platform::open_clipboard;
  // The base of "desktop:" paths; empty: the user's desktop directory, which `find_desktop`
  // looks up once per session, as file work (it reads the user's files).
  std::filesystem::path desktop;
  std::function<std::filesystem::path()> find_desktop = files::desktop_dir;
  // The file system and threads behind the technician's file requests.
  files::Access files;
  // Bytes of frames waiting for the hub beyond which the session's producers hold back.
  std::size_t out_backlog = kOutBacklogLimit;
  // Gives free heap memory back to the system; run on the worker when a session ends and
  // when the engine goes idle after large hub frames.
  std::function<void()> release_heap = runtime::release_free_heap;
  // Limits of the technician's commands, and where Remote Desktop tunnels connect.
  commands::RunOptions commands;
  tunnel::Options tunnel;
};

// What the connection loop hands a new engine.
struct EngineParts {
  UiEventSender ui;
  std::optional<InputSender> input;  // none: input messages have nowhere to go
  OutSender out;
  Stores stores;
  std::filesystem::path data_dir;
  // The loaded configuration, shared with the connection loop.
  std::shared_ptr<const config::AgentConfig> agent_config = std::make_shared<const config::AgentConfig>();
  std::shared_ptr<const EngineServices> services = std::make_shared<const EngineServices>();
  // The engine task's executor, where session tasks run; none: sessions start no tasks.
  boost::asio::any_io_executor executor;
};

class Engine {
 public:
  explicit Engine(EngineParts parts);

  // One control message from the hub.
  void on_control(vl_protocol::messages::ControlMsg msg);
  // Hands an order for the system-update helper to the worker; its answer goes out as
  // UpdateStatus on `out`. Returns at once.
  void update_request(OutSender out, vl_protocol::sysupdate::SysUpdateCmd cmd);

  // Consent and code exchange.
  void on_consent_request(vl_protocol::messages::ConsentRequest msg);
  void on_awaiting_code(vl_protocol::messages::AwaitingCode msg);
  void on_code_attempt(vl_protocol::messages::CodeAttempt msg);
  void on_session_started(vl_protocol::messages::SessionStarted msg);

  // Session start and end. end_local does not tell the hub.
  void start_active(vl_protocol::Uuid session_id, std::string tech_name,
                    vl_protocol::crypto::SessionCipher cipher, vl_protocol::messages::Features features,
                    bool unattended);
  void end_local(vl_protocol::messages::EndReason reason);

  // One command from the front end.
  void on_ui(UiCmd cmd);
  // One binary frame from the hub: a sealed session message.
  void on_binary(std::span<const std::uint8_t> frame);
  // One opened session message of the running session.
  void dispatch(vl_protocol::messages::SessionMsg msg);

  // Sends an event to the front end; a front end that is gone is ignored.
  void ui(UiEvent event) const;
  // Queues a control message on this connection.
  void send_control(const vl_protocol::messages::ControlMsg& msg) const;
  // Hands the heap's release to the worker; skipped when the worker is full.
  void release_heap() const;

  // A prompt, a pending request or a running session exists.
  bool busy() const { return prompt.has_value() || pending.has_value() || active.has_value(); }
  // The running session's file queue is over its bound, or a check that keeps the order of
  // requests is running: the engine takes no further frame from the hub until neither holds.
  bool intake_full() const { return active && (active->file_queue.full() || active->checking > 0); }

  struct Prompt {
    vl_protocol::Uuid session_id;
    std::string tech_name;
  };

  UiEventSender ui_events;
  std::optional<InputSender> input;
  OutSender out;
  Stores stores;
  audit::AuditLog audit;
  std::shared_ptr<const config::AgentConfig> agent_config;
  std::filesystem::path data_dir;
  std::string company;
  bool quick = false;  // this agent asked for quick support
  std::optional<Prompt> prompt;
  std::optional<Pending> pending;
  std::optional<Active> active;
  vl_protocol::messages::Features requested;  // all on until a request narrows it
  bool requested_unattended = false;
  bool registered = false;
  bool inventory_updates = false;
  bool escrow_bitlocker = false;
  bool quick_granted = false;
  std::optional<vl_protocol::Uuid> invite;
  bool reconnect_requested = false;
  std::shared_ptr<const EngineServices> services;
  boost::asio::any_io_executor executor;
  // Called on the engine task when `intake_full` ends while the session goes on; none: the
  // caller looks again by itself.
  std::function<void()> intake_resumed;

 private:
  // The session of the running session, else of the pending request, else of the prompt.
  std::optional<vl_protocol::Uuid> current_session() const;

  // Control messages, one handler each.
  void on_registered(vl_protocol::messages::Registered m);
  void on_check_updates_now();
  void on_session_ended(const vl_protocol::messages::SessionEnded& m);
  void on_unenrolled(const vl_protocol::messages::Unenrolled& m);
  void on_enrolled(const vl_protocol::messages::Enrolled& m);
  void on_enroll_failed(const vl_protocol::messages::EnrollFailed& m);
  void on_enroll_invite(const vl_protocol::messages::EnrollInvite& m);
  void on_trust_pins(const vl_protocol::messages::TrustPins& m);
  void on_wake_on_lan(const vl_protocol::messages::WakeOnLan& m);
  void on_hub_error(const vl_protocol::messages::Error& m);

  // Front-end commands, one handler each.
  void on_accept(const UiCmd::Accept& c);
  void on_deny(const UiCmd::Deny& c);
  void on_disconnect();
  void on_set_view_only(const UiCmd::SetViewOnly& c);
  void on_send_chat(const UiCmd::SendChat& c);
  void on_request_help(const UiCmd::RequestHelp& c);
  void on_enroll_answer(const UiCmd::EnrollAnswer& c);
  void on_enroll_code(const UiCmd::EnrollCode& c);
};

}  // namespace vl_agent::net
