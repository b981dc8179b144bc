// An engine on a temporary data directory with recording queues, for driving its handlers
// directly: events to the front end and frames to the hub are read back in order.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake/datagram.hpp"
#include "support/fake_env.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vl_agent/engine/engine.hpp"
#include "vl_protocol/json.hpp"

namespace vl_agent::net::testing {

// Owns both ends of an engine's surroundings. The constructor builds the services, then the parts,
// then the engine, and keeps the receiving ends of the two queues, so a test calls a handler on
// `engine` and then reads what came out.
struct EngineHarness {
  explicit EngineHarness(std::size_t worker_threads = 1,
                         std::string server_url = "wss://hub.test/hub/session",
                         const std::function<void(EngineServices&)>& adjust = {},
                         const std::function<void(EngineParts&)>& adjust_parts = {})
      : env{{{"XDG_DATA_HOME", (dir.path() / "data").string()}}} {
    // Made first, so the directory is there when the stores and the engine are given its path.
    std::filesystem::create_directories(data_dir());
    auto [ui_tx, ui_rx] = UiEventQueue::create();
    auto [out_tx, out_rx] = runtime::BlockingQueue<WsMessage>::create();
    events = std::make_unique<UiEventQueue::Receiver>(std::move(ui_rx));
    frames = std::make_unique<runtime::BlockingReceiver<WsMessage>>(std::move(out_rx));
    auto svc = std::make_shared<EngineServices>();
    svc->env = env.get();
    svc->worker = std::make_shared<runtime::BoundedWorker>(worker_threads, 4);
    // Stands in for a real update: it notes the formatted order and answers with one fixed status.
    // The lock is shared with orders(), so a test can read while a handler runs on another thread.
    svc->sysupdate = [this](const vl_protocol::sysupdate::SysUpdateCmd& cmd) {
      std::lock_guard lock(mutex);
      update_orders.push_back(vl_protocol::sysupdate::format_cmd(cmd));
      vl_protocol::messages::ClientUpdateStatus s;
      s.state = "disabled";
      s.message = "fixed";
      return s;
    };
    svc->datagrams = platform::fake::recording_factory(datagrams);
    // Runs after the defaults above are set, so a test can replace one of them, the update handler
    // included. From here on the harness holds the services as const.
    if (adjust) adjust(*svc);
    services = svc;
    EngineParts parts;
    parts.ui = ui_tx;
    parts.out = out_tx;
    parts.stores = Stores::create(data_dir(), 1);
    parts.data_dir = data_dir();
    auto loaded = std::make_shared<config::AgentConfig>();
    loaded->server_url = std::move(server_url);
    parts.agent_config = std::move(loaded);
    parts.services = svc;
    // The last chance to change the parts, which are moved into the engine on the next line.
    if (adjust_parts) adjust_parts(parts);
    engine = std::make_unique<Engine>(std::move(parts));
    // Worked out once, so the audit readers below stay with the file of the day the harness was
    // built.
    audit_path = engine->audit.path_for_today();
  }
  // The engine ends first, while the queue receivers and the services still exist. The services
  // follow, as their update handler uses this object's mutex and list.
  ~EngineHarness() {
    engine.reset();
    services.reset();
  }

  std::filesystem::path data_dir() const { return dir.path() / "data" / "halvenmoor"; }

  // Does not wait: it takes what is queued now and stops at the first empty pop.
  std::vector<UiEvent> drain_events() {
    std::vector<UiEvent> out;
    while (auto e = events->try_pop()) out.push_back(std::move(*e));
    return out;
  }
  // The next control frame; none within the limit.
  std::optional<vl_protocol::messages::ControlMsg> next_control(
      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto f = frames->pop_for(limit);
    // A frame of another kind, or text that does not parse, is consumed and also gives nullopt, so
    // nullopt alone does not prove that the queue was silent.
    if (!f || f->kind != WsMessage::Kind::Text) return std::nullopt;
    auto m = vl_protocol::messages::ControlMsg::deserialize(f->text);
    if (!m) return std::nullopt;
    return std::move(m.value());
  }
  std::optional<WsMessage> next_frame(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return frames->pop_for(limit);
  }
  // Today's audit lines.
  std::string audit_text() const {
    if (!std::filesystem::exists(audit_path)) return {};
    return vl_test::read_file(audit_path);
  }
  // Today's audit records as "event {data}", in order.
  std::vector<std::string> audit_records() const {
    std::vector<std::string> out;
    std::istringstream lines(audit_text());
    std::string line;
    while (std::getline(lines, line)) {
      auto v = vl_protocol::json::parse(line);
      if (!v) continue;
      // A line that parses must carry both "event" and "data", since the results of find are
      // dereferenced directly.
      out.push_back(v->find("event")->text + " " + vl_protocol::json::to_string(*v->find("data")));
    }
    return out;
  }
  std::vector<std::string> orders() {
    std::lock_guard lock(mutex);
    return update_orders;
  }

  // Declared before `env`, whose initialiser already needs the directory's path.
  vl_test::TempDir dir;
  vl_test::FakeEnv env;
  std::unique_ptr<UiEventQueue::Receiver> events;
  std::unique_ptr<runtime::BlockingReceiver<WsMessage>> frames;
  std::shared_ptr<platform::fake::DatagramLog> datagrams = std::make_shared<platform::fake::DatagramLog>();
  std::mutex mutex;
  std::vector<std::string> update_orders;
  std::shared_ptr<const EngineServices> services;
  std::unique_ptr<Engine> engine;
  std::filesystem::path audit_path;
};

}  // namespace vl_agent::net::testing
