// The engine task on its own io_context, started against a test hub with scaled timings:
// events to the front end are read back in order, commands are sent as a front end would.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "support/fake/datagram.hpp"
#include "support/fake_env.hpp"
#include "support/temp_dir.hpp"
#include "vl_agent/engine/run.hpp"

namespace vl_agent::net::testing {

// A second in the scaled tests.
inline constexpr std::chrono::milliseconds kUnit{20};

inline runtime::EngineTimings scaled_timings() {
  return runtime::EngineTimings{}.scaled(std::chrono::duration<double>(kUnit).count());
}

// An inventory source whose collection waits until released (or the test ends).
struct HeldInventory {
  std::mutex mutex;
  std::condition_variable cv;
  bool collect_open = false;
  bool health_open = false;
  bool closing = false;

  void release_collect() { set(collect_open); }
  void release_health() { set(health_open); }
  void shut() { set(closing); }

  InventorySource source(std::string os_name = "TestOS") {
    return {[this, os_name] {
              wait(collect_open);
              vl_protocol::messages::Inventory inv;
              inv.os_name = os_name;
              return inv;
            },
            [this](vl_protocol::messages::Inventory& inv) {
              wait(health_open);
              inv.macs = {"00:11:22:33:44:55"};
            }};
  }

 private:
  void set(bool& flag) {
    {
      std::lock_guard lock(mutex);
      flag = true;
    }
    cv.notify_all();
  }
  void wait(bool& flag) {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return flag || closing; });
  }
};

struct RunHarness {
  RunHarness() : env{{{"XDG_DATA_HOME", (dir.path() / "data").string()}, {"HOSTNAME", "test-pc"}}} {
    timings = scaled_timings();
  }

  std::filesystem::path data_dir() const { return dir.path() / "data" / "halvenmoor"; }

  void start() {
    std::filesystem::create_directories(data_dir());
    // Every event is stamped as the engine sends it, on the engine's thread: what the engine
    // did when is then known however late the test reads it.
    auto ui_state = std::make_shared<runtime::detail::QueueState<UiEvent>>();
    ui_state->set_notify([this] {
      {
        std::lock_guard lock(stamps_mutex);
        stamps.push_back(std::chrono::steady_clock::now());
      }
      stamped.notify_all();
    });
    UiEventSender ui_tx(ui_state);
    auto [cmd_tx, cmd_rx] = UiCmdQueue::create();
    events = std::make_unique<UiEventQueue::Receiver>(std::move(ui_state));
    commands.emplace(std::move(cmd_tx));
    auto services = std::make_shared<EngineServices>();
    services->env = env.get();
    services->timings = timings;
    services->datagrams = platform::fake::recording_factory(datagrams);
    services->release_heap = [counter = heap_releases] { ++*counter; };
    services->out_backlog = out_backlog;
    RunOptions options;
    options.services = services;
    options.spawn_input = [] { return std::optional<InputSender>(); };
    options.inventory = inventory.collect ? inventory : held.source();
    options.etc_hostname = dir.path() / "no-hostname";
    boost::asio::co_spawn(boost::asio::make_strand(ioc),
                          run(config, "MACHINE1", data_dir(), Stores::create(data_dir(), 1), std::move(ui_tx),
                              std::move(cmd_rx), std::move(options)),
                          [this](std::exception_ptr e) {
                            std::lock_guard lock(mutex);
                            failure = e;
                            ended = true;
                            cv.notify_all();
                          });
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
  }

  // Closes the command queue and waits for the task to end.
  bool stop(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    commands.reset();
    held.shut();
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return ended; });
  }

  ~RunHarness() {
    stop();
    work.reset();
    ioc.stop();
    for (auto& t : threads) t.join();
  }

  void send(UiCmd cmd) { commands->send(std::move(cmd)); }

  std::optional<UiEvent> next_event(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto e = events->pop_for(limit);
    if (e) ++popped;
    return e;
  }

  // When the engine sent the event read last (its stamp follows it into the queue at once).
  std::chrono::steady_clock::time_point last_sent_at() {
    std::unique_lock lock(stamps_mutex);
    stamped.wait(lock, [&] { return stamps.size() >= popped; });
    return stamps.at(popped - 1);
  }

  // The next Connection event's text, skipping other events; none on time-out.
  std::optional<std::string> next_status(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto e = next_event(left);
      if (!e) return std::nullopt;
      if (const auto* c = e->get_if<UiEvent::Connection>()) return c->text;
      other_events.push_back(std::move(*e));
    }
  }

  // Declared before the event queue, which stamps once more as it goes.
  std::mutex stamps_mutex;
  std::condition_variable stamped;
  std::vector<std::chrono::steady_clock::time_point> stamps;
  std::size_t popped = 0;
  vl_test::TempDir dir;
  vl_test::FakeEnv env;
  config::AgentConfig config;
  runtime::EngineTimings timings;
  std::size_t out_backlog = kOutBacklogLimit;
  HeldInventory held;
  InventorySource inventory;
  std::shared_ptr<platform::fake::DatagramLog> datagrams = std::make_shared<platform::fake::DatagramLog>();
  // How often the engine gave the heap back, counted instead of done.
  std::shared_ptr<std::atomic<int>> heap_releases = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<UiEventQueue::Receiver> events;
  std::optional<UiCmdSender> commands;
  std::vector<UiEvent> other_events;
  boost::asio::io_context ioc;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
      ioc.get_executor()};
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::condition_variable cv;
  bool ended = false;
  std::exception_ptr failure;
};

}  // namespace vl_agent::net::testing
