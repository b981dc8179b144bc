// The engine task: keeps the agent connected to the hub. For each connection it dials,
// waits briefly for an inventory, registers, then serves the connection (control messages,
// session frames, front-end commands, keep-alive, silence check, inventory updates,
// BitLocker reports) until it ends; then it tells the front end, waits a growing back-off
// and dials again. It ends when the front end's command queue closes.
//
// States: dialling -> (failed) back-off wait | (connected) registering -> serving
//         registering/serving -> (deadline, silence, close, error, enrollment change) back-off wait
//         back-off wait -> (time over, certificate trusted) dialling
//         any -> (command queue closed) ended
//
// Spawn it on a strand of the runtime's io_context (the engine and its connection live on
// that strand); blocking work goes to the worker and the inventory thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "vl_agent/engine/engine.hpp"
#include "vl_agent/engine/inventory_publisher.hpp"
#include "vl_agent/engine/ui_messages.hpp"
#include "vl_agent/platform/desktop.hpp"
#include "vl_agent/state/config.hpp"
#include "vl_agent/state/stores.hpp"

namespace vl_agent::net {

// The agent's version as it registers.
inline constexpr std::string_view kAgentVersion = "0.1.0";

// Starts the input-injection thread on the desktop's injector.
std::function<std::optional<InputSender>()> desktop_input(platform::InjectorFactory injector);

struct RunOptions {
  std::shared_ptr<const EngineServices> services = std::make_shared<const EngineServices>();
  // Starts the input-injection thread once; none (or no thread) drops input messages.
  std::function<std::optional<InputSender>()> spawn_input = desktop_input(platform::open_input_injector);
  // Machine inventory collection; the system's when empty.
  InventorySource inventory;
  std::filesystem::path etc_hostname = "/etc/hostname";
};

// What the running program gives its engine: the system's environment, clock and worker,
// the desktop's clipboard, Wake-on-LAN datagrams, and screen capture for sessions that share
// the screen, its grabs on `blocking`.
std::shared_ptr<const EngineServices> desktop_services(const platform::Desktop& desktop,
                                                       boost::asio::any_io_executor blocking);

boost::asio::awaitable<void> run(config::AgentConfig config, std::string machine_id,
                                 std::filesystem::path data_dir, Stores stores, UiEventSender ui,
                                 UiCmdReceiver commands, RunOptions options = {});

}  // namespace vl_agent::net
