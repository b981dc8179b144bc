// Session start and end on the engine task. The running session's record (`Active`) owns
// its stop signal; every task of the session watches it and is also cancelled when it
// fires, so stopping or dropping the record ends every task of the session.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "vl_agent/engine/dispatch.hpp"
#include "vl_agent/engine/display_text.hpp"
#include "vl_agent/engine/engine.hpp"
#include "vl_agent/runtime/async_queue.hpp"
#include "vl_agent/runtime/process_registry.hpp"
#include "vl_agent/session/capture.hpp"
#include "vl_agent/session/capture_ctl.hpp"
#include "vl_agent/session/cursor.hpp"
#include "vl_agent/session/tunnel.hpp"
#include "vl_protocol/json.hpp"
#include "vl_protocol/messages/session.hpp"

namespace vl_agent::net {

namespace asio = boost::asio;
namespace json = vl_protocol::json;
namespace msg = vl_protocol::messages;

namespace {

constexpr std::string_view kElevatedOnlyOnWindows =
    "Administrator commands are only available on Windows with the Halvenmoor system service.";
constexpr std::string_view kCommandsOff = "Commands and software management are turned off for this session.";

// Runs `task` on `executor` (the engine's strand) until it ends or the session stops,
// whichever comes first. The signal is emitted only while the task runs: a finished task's
// slot holds nothing to call.
void spawn_session_task(const asio::any_io_executor& executor, const runtime::StopToken& stop,
                        asio::awaitable<void> task) {
  struct Life {
    asio::cancellation_signal signal;
    bool done = false;
  };
  auto life = std::make_shared<Life>();
  asio::co_spawn(executor, std::move(task),
                 asio::bind_cancellation_slot(life->signal.slot(),
                                              [life](const std::exception_ptr&) { life->done = true; }));
  stop.on_stop([executor, life] {
    asio::dispatch(executor, [life] {
      if (!life->done) life->signal.emit(asio::cancellation_type::terminal);
    });
  });
}

// Forwards the tunnels' reports to the technician until the session stops or every
// sender of the queue is gone.
asio::awaitable<void> session_pump(runtime::AsyncReceiver<tunnel::TunnelEvent> events, Sealer sealer,
                                   runtime::StopToken stop) {
  while (!stop.stopped()) {
    auto event = co_await events.pop();
    if (!event || stop.stopped()) co_return;
    if (const auto* opened = std::get_if<tunnel::Opened>(&event->value)) {
      sealer.send(msg::TunnelOpened{opened->tunnel_id});
    } else if (auto* data = std::get_if<tunnel::Data>(&event->value)) {
      sealer.send(msg::TunnelData{data->tunnel_id, std::move(data->data)});
    } else if (auto* closed = std::get_if<tunnel::Closed>(&event->value)) {
      sealer.send(msg::TunnelClose{closed->tunnel_id, std::move(closed->error)});
    }
  }
}

// Waits for what the end of a session killed, and ends what it left, off the engine task:
// something that cannot be killed holds the sweep for seconds.
void sweep_off_engine(const Engine& engine, runtime::Signalled signalled) {
  auto sweep = [signalled = std::move(signalled)] { runtime::ProcessRegistry::instance().sweep(signalled); };
  if (engine.services->blocking) {
    asio::post(*engine.services->blocking, std::move(sweep));
    return;
  }
  try {
    std::thread(sweep).detach();
  } catch (const std::system_error&) {
    sweep();
  }
}

}  // namespace

void Engine::start_active(vl_protocol::Uuid session_id, std::string tech_name,
                          vl_protocol::crypto::SessionCipher cipher, msg::Features features,
                          bool unattended) {
  const bool screen = features.screen;
  if (!screen) {
    // Without the screen there is nothing to control and nothing to show over RDP.
    features.control = false;
    features.rdp = false;
  }
  Active session(session_id, std::move(tech_name), features, unattended,
                 std::make_shared<LockedCipher>(std::move(cipher)), out);
  session.capture = std::make_shared<capture::CaptureCtl>();
  auto tunnel_queue = runtime::AsyncQueue<tunnel::TunnelEvent>::create();
  session.tunnel_events = tunnel_queue.first;
  if (executor) {
    // The stop closes the queue, so the pump ends even while tunnels still hold senders.
    session.stop.token().on_stop([events = tunnel_queue.first] { events.close(); });
    spawn_session_task(executor, session.stop.token(),
                       session_pump(std::move(tunnel_queue.second), session.sealer, session.stop.token()));
  }

  if (screen && executor) {
    cursor::CursorDeps cursor_deps;
    cursor_deps.ctl = session.capture;
    cursor_deps.send = session.sealer.send_fn();
    cursor_deps.stopped = [token = session.stop.token()] { return token.stopped(); };
    spawn_session_task(executor, session.stop.token(), cursor::run(std::move(cursor_deps)));
  }
  if (screen && services->capture_task && executor) {
    capture::CaptureDeps deps;
    deps.ctl = session.capture;
    deps.send = session.sealer.send_fn();
    deps.secure_desktop = [ui = ui_events](bool on) { ui.send(UiEvent::SecureDesktop{on}); };
    deps.stopped = [token = session.stop.token()] { return token.stopped(); };
    deps.congested = [out = session.sealer.out().gauge(), limit = services->out_backlog] {
      return out.bytes() > limit;
    };
    if (services->blocking) deps.blocking = *services->blocking;
    spawn_session_task(executor, session.stop.token(), services->capture_task(std::move(deps)));
  }

  paths::set_session_lock(true, services->env, services->clock->wall());
  if (input) input->send(input::SetCapture{session.capture});

  json::Value data = audit::session_record(session.session_id, session.tech_name);
  data.add("unattended", json::Value::from_bool(unattended));
  data.add("features", features.to_value());
  audit.log("session.started", data);
  ui(UiEvent::Started{display_line(session.tech_name, kMaxShownNameChars), unattended, screen});

  active.emplace(std::move(session));
  const Sealer& sealer = active->sealer;
  sealer.send(msg::SessionFeatures{features, unattended});
  const bool password_stored =
      stores.command_password->load().has_value() || stores.unattended_password->load().has_value();
  sealer.send(msg::CommandPolicy{password_stored && (features.commands || features.files), unattended});
  if (!features.control) sealer.send(msg::ControlMode{true});

  const bool commands_granted = features.commands || features.software;
  auto announce = [sealer, commands_granted] {
    sealer.send(
        msg::ElevatedAvailable{false, std::string(commands_granted ? kElevatedOnlyOnWindows : kCommandsOff)});
  };
  // Off the engine task, as the other administrator answers; a full worker cannot lose it.
  if (!services->worker || !services->worker->try_post(announce)) announce();
}

std::optional<vl_protocol::Uuid> Engine::current_session() const {
  if (active) return active->session_id;
  if (pending) return pending->session_id;
  if (prompt) return prompt->session_id;
  return std::nullopt;
}

void Engine::end_local(msg::EndReason reason) {
  const bool existed = busy();
  prompt.reset();
  pending.reset();
  if (active) {
    Active& a = *active;
    a.stop.stop();
    // What the session queued for the technician and the hub has not taken goes unsent.
    a.sealer.end();
    for (auto& command : a.commands) command.second.cancel();
    a.commands.clear();
    // Only one session runs at a time, so every group still registered is this session's:
    // what its commands left running (background children of a shell included) goes too.
    sweep_off_engine(*this, runtime::ProcessRegistry::instance().signal_all());
    a.tunnels.clear();
    // A download whose thread still runs counts as stuck until it ends.
    for (auto& entry : a.downloads) let_go_of_download(a, entry.second);
    a.downloads.clear();
    // A dropped upload is aborted, which removes its partial file, by the clean-up runner
    // once no file work holds it any more.
    a.uploads.clear();
    let_go_of_lanes(*this, a);
    paths::set_session_lock(false, services->env, services->clock->wall());
    if (input) {
      // Nothing the technician queued plays on after the session.
      input->drop_queued();
      input->send(input::SetCapture{nullptr});
    }
    json::Value data = audit::session_record(a.session_id, a.tech_name);
    data.add("reason", msg::to_value(reason));
    data.add("unattended", json::Value::from_bool(a.unattended));
    audit.log("session.ended", data);
    active.reset();
    // What the session's frames, transfers and tunnels held is free now: let it go.
    release_heap();
  }
  if (existed) ui(UiEvent::Ended{reason});
}

}  // namespace vl_agent::net
