#include "vl_agent/ui/window_mode.hpp"

#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>

#include "vl_agent/engine/ui_messages.hpp"
#include "vl_agent/host.hpp"
#include "vl_agent/runtime/queue.hpp"
#include "vl_agent/runtime/thread_name.hpp"
#include "vl_agent/state/branding.hpp"
#include "vl_agent/state/config.hpp"
#include "vl_agent/state/log.hpp"
#include "vl_agent/ui/update_notice.hpp"
#include "vl_agent/ui/window.hpp"

namespace vl_agent::ui {

namespace {

using NoticeQueue = runtime::BlockingQueue<UpdateNotice>;

// The body of one update thread: the check's notice (an empty one included) goes to the
// window, an error only to the log.
void update_check_thread(const config::AgentConfig& config, const std::string& machine_id,
                         const std::filesystem::path& data_dir, const NoticeQueue::Sender& notices) {
  if (auto notice = check_for_update(config, machine_id, data_dir)) notices.send(std::move(*notice));
}

// The check-for-updates callback: each call starts one update thread, which nobody waits
// for. The check itself lets one run at a time; one asked for meanwhile fails and says so
// in the log.
class UpdateChecks {
 public:
  UpdateChecks(config::AgentConfig config, std::string machine_id, std::filesystem::path data_dir,
               NoticeQueue::Sender notices)
      : config_(std::move(config)),
        machine_id_(std::move(machine_id)),
        data_dir_(std::move(data_dir)),
        notices_(std::move(notices)),
        running_(std::make_shared<std::atomic<unsigned>>(0)) {}

  void operator()() const {
    ++*running_;
    try {
      std::thread([config = config_, machine_id = machine_id_, data_dir = data_dir_, notices = notices_,
                   running = running_] {
        runtime::name_this_thread("update");
        update_check_thread(config, machine_id, data_dir, notices);
        --*running;
      }).detach();
    } catch (const std::system_error& e) {
      --*running_;
      spdlog::error("cannot start an update check: {}", e.what());
    }
  }

  // Update threads still working.
  unsigned running() const { return running_->load(); }

 private:
  config::AgentConfig config_;
  std::string machine_id_;
  std::filesystem::path data_dir_;
  NoticeQueue::Sender notices_;
  std::shared_ptr<std::atomic<unsigned>> running_;
};

}  // namespace

int window_main(std::span<const std::string> args) {
  if (auto installed = log::install(); !installed) {
    std::fprintf(stderr, "%s\n", installed.error().c_str());
    return 1;
  }
  auto host = Host::prepare(args);
  if (!host) return 1;
  auto link = host->start();
  if (!link) {
    spdlog::critical("{}", link.error());
    return 1;
  }

  auto [notice_sender, notice_receiver] = NoticeQueue::create();
  UpdateChecks check_updates(host->config(), host->machine_id(), host->data_dir(), std::move(notice_sender));
  check_updates();

  Ports ports;
  ports.next_event = [&receiver = link->events] { return receiver.try_pop(); };
  ports.next_update = [&receiver = notice_receiver] { return receiver.try_pop(); };
  ports.send = [sender = std::move(link->commands)](net::UiCmd cmd) { sender.send(std::move(cmd)); };
  ports.check_updates = check_updates;
  ports.install = install_and_exit;
  ports.cmdpass = host->stores().command_password;
  ports.audit.emplace(host->data_dir(), audit::system_now, host->stores().dir);
  // The window owns the command sender: when it closes, the engine's queue closes, the
  // engine handles what the window sent last (a Disconnect on close) and ends.
  auto shown = run_window(std::move(ports), host->machine_id(), branding::load_cache());
  if (!shown) spdlog::error("{}", shown.error());
  const int status = shown ? 0 : 1;

  // Update threads that still run must not see the process end around them either.
  if (!host->stop() || check_updates.running() > 0) Host::leave(status);
  return status;
}

}  // namespace vl_agent::ui
