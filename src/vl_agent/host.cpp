#include "vl_agent/host.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "vl_agent/engine/run.hpp"
#include "vl_agent/runtime/cleanup_runner.hpp"
#include "vl_agent/runtime/process_registry.hpp"

namespace vl_agent {

namespace asio = boost::asio;

Host::Host(config::AgentConfig config, std::string machine_id, std::filesystem::path data_dir,
           net::Stores stores, const runtime::Environment& env)
    : config_(std::move(config)),
      machine_id_(std::move(machine_id)),
      data_dir_(std::move(data_dir)),
      stores_(std::move(stores)),
      env_(&env) {}

std::optional<Host> Host::prepare(std::span<const std::string> args, const runtime::Environment& env) {
  config::AgentConfig config = config::AgentConfig::load(args, env);
  if (config.server_refused) {
    std::fprintf(stderr, "vl-agent: %s\n", config.server_refused->c_str());
    return std::nullopt;
  }
  std::filesystem::path data_dir = paths::data_dir(env);
  std::string machine_id = paths::machine_id(data_dir);
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  // Held from here on, by its path with no link left in it: a link on the way replaced later
  // (by the technician's upload, say) changes nothing of where the agent keeps its state.
  auto held = paths::HeldDir::hold(data_dir);
  if (held) data_dir = held.value()->path();
  // No session runs yet, whatever a lock from an earlier run says.
  paths::set_session_lock(false, env, vl_protocol::time::from_system_clock(std::chrono::system_clock::now()));
  net::Stores stores = net::Stores::create(data_dir);
  if (held) stores.dir = std::move(held).value();
  return Host(std::move(config), std::move(machine_id), std::move(data_dir), std::move(stores), env);
}

vl_protocol::Result<Host::Link> Host::start() {
  auto [event_sender, event_receiver] = net::UiEventQueue::create();
  auto [cmd_sender, cmd_receiver] = net::UiCmdQueue::create();
  auto started = runtime::TaskRuntime::start();
  if (!started) return vl_protocol::err(started.error());
  runtime_ = std::move(started).value();
  // The desktop is chosen here, once, and handed down.
  const platform::Desktop desktop = platform::open_desktop(*env_);
  net::RunOptions options;
  options.services = net::desktop_services(desktop, runtime_->blocking());
  options.spawn_input = net::desktop_input(desktop.input);
  // Nobody waits for the task: it ends when the command queue closes, or with the runtime.
  asio::co_spawn(asio::make_strand(runtime_->context()),
                 net::run(config_, machine_id_, data_dir_, stores_, std::move(event_sender),
                          std::move(cmd_receiver), std::move(options)),
                 asio::detached);
  return Link{std::move(event_receiver), std::move(cmd_sender)};
}

bool Host::stop() {
  const bool stopped = runtime_ == nullptr || runtime_->shut_down(kShutdownLimit);
  // Whatever the technician's commands left running ends with the agent, also on a quick
  // exit through leave, which skips the exit hooks.
  runtime::ProcessRegistry::instance().kill_all();
  if (stopped) {
    // Destroying the runtime drops the engine and with it the last event senders.
    runtime_.reset();
  } else {
    runtime::TaskRuntime::abandon(std::move(runtime_));
  }
  // What the engine's uploads left is removed by the runner's own threads; this one only
  // waits, within a bound.
  (void)runtime::CleanupRunner::instance().wait_idle(kCleanupLimit);
  return stopped;
}

void Host::leave(int status) {
  spdlog::default_logger()->flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace vl_agent
