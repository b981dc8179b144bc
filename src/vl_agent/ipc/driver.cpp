#include "vl_agent/ipc/driver.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "vl_agent/host.hpp"
#include "vl_agent/ipc/events.hpp"
#include "vl_agent/ipc/hello.hpp"
#include "vl_agent/ipc/line_reader.hpp"
#include "vl_agent/ipc/local_requests.hpp"
#include "vl_agent/ipc/messages.hpp"
#include "vl_agent/ipc/output.hpp"
#include "vl_agent/runtime/thread_name.hpp"
#include "vl_agent/state/audit.hpp"
#include "vl_agent/state/wipe.hpp"

namespace vl_agent::ipc {

namespace {

// After the input ends: time for the engine to tell the hub that the session ended.
constexpr auto kEndGrace = std::chrono::milliseconds(300);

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
  auto host = Host::prepare(args);
  if (!host) return 1;
  const LocalServices local{
      host->stores(), audit::AuditLog(host->data_dir(), audit::system_now, host->stores().dir), {}};
  auto greeting = [&host] {
    return hello_snapshot(host->config(), host->machine_id(), host->data_dir(), host->stores(), host->env());
  };

  // The greeting comes before anything that could produce an event.
  emit(greeting());

  auto link = host->start();
  if (!link) {
    // Standard output belongs to the channel.
    std::fprintf(stderr, "vl-agent: %s\n", link.error().c_str());
    return 1;
  }
  std::promise<void> forwarder_done;
  auto forwarded = forwarder_done.get_future();
  std::thread forwarder([receiver = std::move(link->events), done = std::move(forwarder_done)]() mutable {
    runtime::name_this_thread("channel");
    while (auto event = receiver.pop()) emit(from_ui(*event));
    done.set_value();
  });
  net::UiCmdSender commands = std::move(link->commands);

  LineReader reader(STDIN_FILENO);
  while (auto line = reader.next()) {
    const WipeLine wipe_line{line->text};
    if (line->too_long) continue;
    auto request = read_request(line->text);
    if (!request) continue;
    if (auto result = serve_local(*request, local)) {
      emit(*result);
    } else if (std::holds_alternative<requests::Status>(*request)) {
      emit(greeting());
    } else if (auto cmd = to_command(*request)) {
      commands.send(std::move(*cmd));
    }
    wipe_passwords(*request);
  }

  commands.send(net::UiCmd{net::UiCmd::Disconnect{}});
  std::this_thread::sleep_for(kEndGrace);
  commands.close();
  // Once the engine is gone the forwarder writes what is left and ends.
  if (host->stop() && forwarded.wait_for(Host::kShutdownLimit) == std::future_status::ready) {
    forwarder.join();
    return 0;
  }
  // Something still runs: leave it to the end of the process rather than wait for it.
  forwarder.detach();
  Host::leave(0);
}

}  // namespace vl_agent::ipc
