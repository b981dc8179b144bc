// What both front ends of the process (the window, the local channel) build and tear down
// the same way: the configuration, machine id, data directory and stores, then the engine's
// two queues and the runtime with the engine task on it, and the shutdown once the front
// end has gone. Each front end is a thin driver over it. Main thread only.
//
// A front end calls, in this order:
//   prepare -> (its own first steps) -> start -> (it runs until its user is done) -> stop
// and when stop says work still runs, or it left threads of its own running, it ends the
// process through leave rather than returning.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "vl_agent/engine/ui_messages.hpp"
#include "vl_agent/runtime/task_runtime.hpp"
#include "vl_agent/state/config.hpp"
#include "vl_agent/state/paths.hpp"
#include "vl_agent/state/stores.hpp"
#include "vl_protocol/result.hpp"

namespace vl_agent {

class Host {
 public:
  // How long the shutdown waits for the runtime's work once the front end has gone.
  static constexpr std::chrono::milliseconds kShutdownLimit{500};
  // How long the exit waits for the clean-up runner to remove what the last session's
  // uploads left; a clean-up on a mount that hangs is left to the end of the process.
  static constexpr std::chrono::milliseconds kCleanupLimit{1000};

  // The front end's ends of the engine's queues. Closing `commands` ends the engine task.
  struct Link {
    net::UiEventQueue::Receiver events;
    net::UiCmdSender commands;
  };

  // Loads the configuration, reads or creates the machine id, creates the data directory and
  // holds it (data_dir is then its path with no link in it), removes a session lock an
  // earlier run left behind and builds the stores. None when the
  // configured server address can never be dialled; standard error then says why.
  static std::optional<Host> prepare(std::span<const std::string> args,
                                     const runtime::Environment& env = runtime::Environment::process());

  Host(Host&&) = default;
  Host& operator=(Host&&) = default;
  // A runtime still running is stopped and waited for without a limit.
  ~Host() = default;

  const config::AgentConfig& config() const { return config_; }
  const std::string& machine_id() const { return machine_id_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const net::Stores& stores() const { return stores_; }
  const runtime::Environment& env() const { return *env_; }

  // Creates the event queue, then the command queue, starts the runtime and spawns the
  // engine task on it. Once. Error: why the runtime could not start.
  vl_protocol::Result<Link> start();

  // Shuts the runtime down within kShutdownLimit and kills whatever the technician's
  // commands left running. True when the runtime ended and is gone, and with it the engine
  // and every event sender it held; false when work still runs: the runtime is then left
  // to the end of the process, which must come through leave.
  bool stop();

  // Ends the process now with `status`, the log and the standard streams flushed: threads
  // that still run must not see the process's static objects go.
  [[noreturn]] static void leave(int status);

 private:
  Host(config::AgentConfig config, std::string machine_id, std::filesystem::path data_dir, net::Stores stores,
       const runtime::Environment& env);

  config::AgentConfig config_;
  std::string machine_id_;
  std::filesystem::path data_dir_;
  net::Stores stores_;
  const runtime::Environment* env_;
  std::unique_ptr<runtime::TaskRuntime> runtime_;
};

}  // namespace vl_agent
