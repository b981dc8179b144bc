#include "vl_agent/ipc/driver.hpp"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <system_error>
#include <thread>

#include "vl_agent/engine/run.hpp"
#include "vl_agent/ipc/events.hpp"
#include "vl_agent/ipc/hello.hpp"
#include "vl_agent/ipc/line_reader.hpp"
#include "vl_agent/ipc/local_requests.hpp"
#include "vl_agent/ipc/messages.hpp"
#include "vl_agent/ipc/output.hpp"
#include "vl_agent/runtime/task_runtime.hpp"
#include "vl_agent/runtime/thread_name.hpp"
#include "vl_agent/session/process_registry.hpp"
#include "vl_agent/state/audit.hpp"
#include "vl_agent/state/config.hpp"
#include "vl_agent/state/paths.hpp"
#include "vl_agent/state/stores.hpp"
#include "vl_agent/state/wipe.hpp"

namespace vl_agent::ipc {

namespace asio = boost::asio;

namespace {

// After the input ends: time for the engine to tell the hub that the session ended.
constexpr auto kEndGrace = std::chrono::milliseconds(300);
// The longest the runtime's shutdown is waited for; work still running then is abandoned.
constexpr auto kShutdownLimit = std::chrono::milliseconds(500);

// Overwrites a line once served: it may carry passwords typed into the front end.
struct WipeLine {
  std::string& text;
  ~WipeLine() { secret::wipe(text); }
};

// The passwords a request carried, overwritten once it was served.
template <class Request>
void wipe_passwords(Request& request) {
  std::visit(
      [](auto& r) {
        if constexpr (requires { r.new_password; }) secret::wipe(r.new_password);
        if constexpr (requires { r.current.has_value(); }) {
          if (r.current) secret::wipe(*r.current);
        } else if constexpr (requires { secret::wipe(r.current); }) {
          secret::wipe(r.current);
        }
      },
      request);
}

}  // namespace

int main(std::span<const std::string> args) {
  // A front end that went away must not end the agent through a write on its pipe.
  ::signal(SIGPIPE, SIG_IGN);
  const auto& env = paths::Environment::process();
  const config::AgentConfig config = config::AgentConfig::load(args, env);
  if (config.server_refused) {
    std::fprintf(stderr, "vl-agent: %s\n", config.server_refused->c_str());
    return 1;
  }
  const std::string machine_id = paths::machine_id();
  const std::filesystem::path data_dir = paths::data_dir(env);
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  paths::set_session_lock(false);
  const net::Stores stores = net::Stores::create(paths::data_dir(env));
  const LocalServices local{stores, audit::AuditLog(data_dir), {}};

  // The greeting comes before anything that could produce an event.
  emit(hello_snapshot(config, machine_id, data_dir, stores, env));

  auto [ui_sender, ui_receiver] = net::UiEventQueue::create();
  auto [cmd_sender, cmd_receiver] = net::UiCmdQueue::create();

  auto started = runtime::TaskRuntime::start();
  if (!started) {
    std::fprintf(stderr, "vl-agent: %s\n", started.error().c_str());
    return 1;
  }
  auto runtime = std::move(started).value();
  net::RunOptions options;
  options.services = net::desktop_services(runtime->blocking());
  asio::co_spawn(asio::make_strand(runtime->context()),
                 net::run(config, machine_id, data_dir, stores, std::move(ui_sender), std::move(cmd_receiver),
                          std::move(options)),
                 asio::detached);

  std::promise<void> forwarder_done;
  auto forwarded = forwarder_done.get_future();
  std::thread forwarder([receiver = std::move(ui_receiver), done = std::move(forwarder_done)]() mutable {
    runtime::name_this_thread("channel");
    while (auto event = receiver.pop()) emit(from_ui(*event));
    done.set_value();
  });

  LineReader reader(STDIN_FILENO);
  while (auto line = reader.next()) {
    const WipeLine wipe_line{line->text};
    if (line->too_long) continue;
    auto request = read_request(line->text);
    if (!request) continue;
    if (auto result = serve_local(*request, local)) {
      emit(*result);
    } else if (std::holds_alternative<requests::Status>(*request)) {
      emit(hello_snapshot(config, machine_id, data_dir, stores, env));
    } else if (auto cmd = to_command(*request)) {
      cmd_sender.send(std::move(*cmd));
    }
    wipe_passwords(*request);
  }

  cmd_sender.send(net::UiCmd{net::UiCmd::Disconnect{}});
  std::this_thread::sleep_for(kEndGrace);
  cmd_sender.close();
  const bool stopped = runtime->shut_down(kShutdownLimit);
  // Whatever the technician's commands left running ends with the agent, also on the quick
  // exit below, which skips the exit hooks.
  commands::ProcessRegistry::instance().kill_all();
  if (stopped) {
    // Destroying the runtime drops the engine and with it the last event senders.
    runtime.reset();
    if (forwarded.wait_for(kShutdownLimit) == std::future_status::ready) {
      forwarder.join();
      return 0;
    }
  } else {
    runtime::TaskRuntime::abandon(std::move(runtime));
  }
  // Something still runs: leave it to the end of the process rather than wait for it.
  forwarder.detach();
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace vl_agent::ipc
