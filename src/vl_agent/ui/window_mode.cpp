#include "vl_agent/ui/window_mode.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "vl_agent/engine/hostname.hpp"
#include "vl_agent/engine/run.hpp"
#include "vl_agent/engine/ui_messages.hpp"
#include "vl_agent/runtime/queue.hpp"
#include "vl_agent/state/branding.hpp"
#include "vl_agent/state/config.hpp"
#include "vl_agent/state/log.hpp"
#include "vl_agent/state/paths.hpp"
#include "vl_agent/state/stores.hpp"
#include "vl_agent/ui/update_notice.hpp"
#include "vl_agent/ui/window.hpp"
#include "vl_updater/check.hpp"
#include "vl_updater/install.hpp"

namespace vl_agent::ui {

namespace {

using NoticeQueue = runtime::BlockingQueue<UpdateNotice>;

// Starts one update check on a thread of its own; its notice (an empty one included) goes
// to the window, an error only to the log.
class UpdateChecks {
 public:
  UpdateChecks(config::AgentConfig config, std::string machine_id, std::filesystem::path data_dir,
               NoticeQueue::Sender notices)
      : config_(std::move(config)),
        machine_id_(std::move(machine_id)),
        data_dir_(std::move(data_dir)),
        notices_(std::move(notices)) {}

  void operator()() const {
    vl_updater::CheckSettings settings;
    settings.update_pubkeys = config_.update_pubkeys;
    settings.channel = config_.channel;
    settings.http_base = config_.http_base();
    settings.machine_id = machine_id_;
    settings.host_name = net::hostname();
    settings.install_dir = vl_updater::install_dir();
    settings.data_dir = data_dir_;
    auto candidates = paths::bundle_files("config.json");
    candidates.push_back(data_dir_ / "config.json");
    settings.config_file = vl_updater::load_config_file(candidates);
    std::thread([settings = std::move(settings), notices = notices_] {
      auto result = vl_updater::check(settings);
      if (!result) {
        spdlog::warn("update check failed: {}", result.error());
        return;
      }
      notices.send(from_check(result.value()));
    }).detach();
  }

 private:
  config::AgentConfig config_;
  std::string machine_id_;
  std::filesystem::path data_dir_;
  NoticeQueue::Sender notices_;
};

}  // namespace

int window_main(std::span<const std::string> args) {
  if (auto installed = log::install(); !installed) {
    std::fprintf(stderr, "Unable to install global subscriber: %s\n", installed.error().c_str());
    return 1;
  }
  const config::AgentConfig config = config::AgentConfig::load(args);
  const std::string machine_id = paths::machine_id();
  const std::filesystem::path data_dir = paths::data_dir();
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  const net::Stores stores = net::Stores::create(data_dir);

  auto [event_sender, event_receiver] = net::UiEventQueue::create();
  auto [cmd_sender, cmd_receiver] = net::UiCmdQueue::create();

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  boost::asio::co_spawn(
      boost::asio::make_strand(io),
      net::run(config, machine_id, data_dir, stores, std::move(event_sender), std::move(cmd_receiver)),
      boost::asio::detached);
  const unsigned threads = std::max(2U, std::thread::hardware_concurrency());
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&io] { io.run(); });

  auto [notice_sender, notice_receiver] = NoticeQueue::create();
  UpdateChecks check_updates(config, machine_id, data_dir, std::move(notice_sender));
  check_updates();

  Ports ports;
  ports.next_event = [&receiver = event_receiver] { return receiver.try_pop(); };
  ports.next_update = [&receiver = notice_receiver] { return receiver.try_pop(); };
  ports.send = [sender = std::move(cmd_sender)](net::UiCmd cmd) { sender.send(std::move(cmd)); };
  ports.check_updates = check_updates;
  ports.install = install_and_exit;
  ports.cmdpass = stores.command_password;
  ports.audit.emplace(data_dir);
  // The window owns the command sender: when it closes, the engine's queue closes and the
  // engine task ends.
  auto shown = run_window(std::move(ports), machine_id, branding::load_cache());
  if (!shown) spdlog::error("{}", shown.error());

  // Shut the runtime down, waiting a bounded time for work that is still running.
  work.reset();
  std::mutex mutex;
  std::condition_variable done;
  unsigned finished = 0;
  std::vector<std::thread> joiners;
  for (auto& w : workers) {
    joiners.emplace_back([&, worker = std::move(w)]() mutable {
      worker.join();
      std::lock_guard lock(mutex);
      ++finished;
      done.notify_all();
    });
  }
  {
    std::unique_lock lock(mutex);
    if (!done.wait_for(lock, kShutdownLimit, [&] { return finished == threads; })) {
      // Abandon what still runs: the process ends now.
      spdlog::default_logger()->flush();
      std::fflush(nullptr);
      std::_Exit(shown ? 0 : 1);
    }
  }
  for (auto& j : joiners) j.join();
  return shown ? 0 : 1;
}

}  // namespace vl_agent::ui
