#include "vl_agent/ipc/driver.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "vl_agent/engine/run.hpp"
#include "vl_agent/ipc/events.hpp"
#include "vl_agent/ipc/hello.hpp"
#include "vl_agent/ipc/line_reader.hpp"
#include "vl_agent/ipc/local_requests.hpp"
#include "vl_agent/ipc/messages.hpp"
#include "vl_agent/ipc/output.hpp"
#include "vl_agent/session/capture.hpp"
#include "vl_agent/session/process_registry.hpp"
#include "vl_agent/state/audit.hpp"
#include "vl_agent/state/config.hpp"
#include "vl_agent/state/paths.hpp"
#include "vl_agent/state/stores.hpp"

namespace vl_agent::ipc {

namespace asio = boost::asio;

namespace {

// After the input ends: time for the engine to tell the hub that the session ended.
constexpr auto kEndGrace = std::chrono::milliseconds(300);
// The longest the runtime's shutdown is waited for; work still running then is abandoned.
constexpr auto kShutdownLimit = std::chrono::milliseconds(500);
// Threads for screen grabs and tile encoding, beside the runtime's own.
constexpr std::size_t kBlockingThreads = 2;

// The asynchronous runtime of this mode: an io_context run by worker threads, and a pool
// for blocking work.
class Runtime {
 public:
  Runtime()
      : work_(asio::make_work_guard(ioc_)), blocking_(std::make_unique<asio::thread_pool>(kBlockingThreads)) {
    const unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        ioc_.run();
        std::lock_guard lock(mutex_);
        ++finished_;
        changed_.notify_all();
      });
    }
  }

  asio::io_context& context() { return ioc_; }
  asio::any_io_executor blocking() { return blocking_->get_executor(); }

  // Stops the runtime; true when every thread ended within the limit.
  bool shut_down(std::chrono::milliseconds limit) {
    work_.reset();
    ioc_.stop();
    std::unique_lock lock(mutex_);
    const bool all = changed_.wait_for(lock, limit, [&] { return finished_ == threads_.size(); });
    lock.unlock();
    if (!all) return false;
    for (auto& t : threads_) t.join();
    threads_.clear();
    blocking_->stop();
    blocking_->join();
    return true;
  }

  // Leaves whatever still runs to the end of the process.
  void abandon() {
    for (auto& t : threads_)
      if (t.joinable()) t.detach();
    (void)blocking_.release();
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::unique_ptr<asio::thread_pool> blocking_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t finished_ = 0;
};

}  // namespace

int main(std::span<const std::string> args) {
  // A front end that went away must not end the agent through a write on its pipe.
  ::signal(SIGPIPE, SIG_IGN);
  const auto& env = paths::Environment::process();
  const config::AgentConfig config = config::AgentConfig::load(args, env);
  const std::string machine_id = paths::machine_id();
  const std::filesystem::path data_dir = paths::data_dir(env);
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  paths::set_session_lock(false);
  const net::Stores stores = net::Stores::create(paths::data_dir(env));
  const LocalServices local{stores, audit::AuditLog(data_dir)};

  // The greeting comes before anything that could produce an event.
  emit(hello_snapshot(config, machine_id, data_dir, stores, env));

  auto [ui_sender, ui_receiver] = net::UiEventQueue::create();
  auto [cmd_sender, cmd_receiver] = net::UiCmdQueue::create();

  auto runtime = std::make_unique<Runtime>();
  net::RunOptions options;
  auto services = std::make_shared<net::EngineServices>();
  services->env = env;
  services->capture_task = [](capture::CaptureDeps deps) { return capture::run(std::move(deps)); };
  services->blocking = runtime->blocking();
  options.services = services;
  asio::co_spawn(asio::make_strand(runtime->context()),
                 net::run(config, machine_id, data_dir, stores, std::move(ui_sender), std::move(cmd_receiver),
                          std::move(options)),
                 asio::detached);

  std::promise<void> forwarder_done;
  auto forwarded = forwarder_done.get_future();
  std::thread forwarder([receiver = std::move(ui_receiver), done = std::move(forwarder_done)]() mutable {
    while (auto event = receiver.pop()) emit(from_ui(*event));
    done.set_value();
  });

  LineReader reader(STDIN_FILENO);
  while (auto line = reader.next()) {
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
    runtime->abandon();
    (void)runtime.release();
  }
  // Something still runs: leave it to the end of the process rather than wait for it.
  forwarder.detach();
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace vl_agent::ipc
