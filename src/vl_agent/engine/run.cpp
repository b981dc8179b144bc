#include "vl_agent/engine/run.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>
#include <stop_token>

#include "vl_agent/engine/control_frame.hpp"
#include "vl_agent/engine/hostname.hpp"
#include "vl_agent/engine/hub_link.hpp"
#include "vl_agent/runtime/async_queue.hpp"
#include "vl_agent/runtime/doorbell.hpp"
#include "vl_agent/session/capture.hpp"
#include "vl_agent/session/inventory.hpp"
#include "vl_agent/state/enrollment.hpp"
#include "vl_agent/state/log.hpp"
#include "vl_agent/state/trust.hpp"
#include "vl_protocol/dial/connect.hpp"
#include "vl_protocol/dial/verifier.hpp"

namespace vl_agent::net {

namespace asio = boost::asio;
namespace msg = vl_protocol::messages;
using vl_protocol::dial::Connection;
using vl_protocol::dial::FrameKind;
using Instant = runtime::Clock::Instant;
using Duration = runtime::EngineTimings::Duration;

namespace {

// "15" for fifteen seconds; scaled test timings show their fraction.
std::string seconds_text(Duration d) {
  return fmt::format("{:g}", std::chrono::duration<double>(d).count());
}

// 64-bit FNV-1a: the BitLocker report hash never leaves the process.
std::uint64_t report_hash(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](unsigned char c) {
    h ^= c;
    h *= 0x100000001b3ull;
  };
  for (const char c : text) mix(static_cast<unsigned char>(c));
  mix(0xFF);
  return h;
}

// Hub frames adding up to this since the heap was last released make the next idle
// moment release it: a few large frames can leave hundreds of megabytes free but resident.
constexpr std::size_t kReleaseAfterBytes = std::size_t{8} << 20;

using DialResult = vl_protocol::Result<Connection, vl_protocol::dial::DialError>;

struct DialSlot {
  std::optional<DialResult> result;
};

asio::awaitable<void> dial_into(std::string url, std::stop_token stop, std::shared_ptr<DialSlot> slot,
                                std::function<void()> ring) {
  auto result = co_await vl_protocol::dial::connect(std::move(url), stop);
  slot->result.emplace(std::move(result));
  ring();
}

class Loop {
 public:
  Loop(config::AgentConfig config, std::string machine_id, std::filesystem::path data_dir, Stores stores,
       UiEventSender ui, UiCmdReceiver commands, RunOptions options)
      : config_(std::make_shared<const config::AgentConfig>(std::move(config))),
        machine_id_(std::move(machine_id)),
        data_dir_(std::move(data_dir)),
        stores_(std::move(stores)),
        ui_(std::move(ui)),
        commands_(std::move(commands)),
        options_(std::move(options)),
        services_(options_.services),
        timings_(services_->timings) {}

  asio::awaitable<void> run() {
    executor_ = co_await asio::this_coro::executor;
    bell_ = runtime::Doorbell::create(executor_);
    commands_.notify(bell_);
    if (options_.spawn_input) input_ = options_.spawn_input();
    auto [inventory_tx, inventory_rx] = InventoryWatch::create({0, std::nullopt});
    inventory_rx.notify(bell_->ringer());
    inventory_.emplace(std::move(inventory_rx));
    InventorySource source = options_.inventory;
    if (!source.collect) source.collect = [] { return inventory::collect(); };
    if (!source.add_health) source.add_health = [](msg::Inventory& inv) { inventory::add_health(inv); };
    InventoryPublisher publisher(std::move(inventory_tx), std::move(source), timings_.inventory_period);

    Duration backoff = timings_.backoff_initial;
    for (;;) {
      ui_.send(UiEvent::Connection{false, "Connecting to " + config_->server_url + "..."});
      log::net()->info("connecting to {}", config_->server_url);
      auto dialled = co_await dial();
      if (!dialled) co_return;  // the command queue closed
      if (*dialled) {
        backoff = timings_.backoff_initial;
        if (co_await serve(std::move(dialled->value())) == End::CommandsClosed) co_return;
      } else {
        const DialFailure& failure = dialled->error();
        log::net()->warn("cannot reach {}: {}", config_->server_url, failure.text);
        ui_.send(UiEvent::Connection{false, "Cannot reach " + config_->server_url + ": " + failure.text});
        if (failure.kind == vl_protocol::dial::DialErrorKind::Untrusted) {
          if (auto cert = vl_protocol::dial::last_untrusted_cert())
            ui_.send(UiEvent::Untrusted{config_->server_url, std::move(*cert)});
        }
      }
      const auto waited = co_await backoff_wait(backoff);
      if (!waited) co_return;
      backoff = *waited ? timings_.backoff_initial : std::min(backoff * 2, timings_.backoff_max);
    }
  }

 private:
  enum class End { Lost, CommandsClosed };

  Instant now() const { return services_->clock->now(); }

  // Why a dial failed: the text for the user, and what kind of failure it was.
  struct DialFailure {
    std::string text;
    vl_protocol::dial::DialErrorKind kind = vl_protocol::dial::DialErrorKind::Network;
  };
  // The connection or the failure; none when the command queue closed meanwhile.
  using Dialled = vl_protocol::Result<Connection, DialFailure>;
  asio::awaitable<std::optional<Dialled>> dial() {
    auto slot = std::make_shared<DialSlot>();
    std::stop_source stop;
    asio::co_spawn(executor_, dial_into(config_->server_url, stop.get_token(), slot, bell_->ringer()),
                   asio::detached);
    const Instant deadline = now() + timings_.dial_limit;
    while (!slot->result) {
      if (commands_.finished()) {
        stop.request_stop();
        co_return std::nullopt;
      }
      if (now() >= deadline) {
        // The abandoned attempt closes its sockets as it stops.
        stop.request_stop();
        co_return Dialled(
            vl_protocol::err(DialFailure{"no answer within " + seconds_text(timings_.dial_limit) +
                                         " s (check the address, port and firewall; ws:// for "
                                         "plain HTTP, wss:// for HTTPS)"}));
      }
      co_await bell_->wait_until(deadline);
    }
    if (!*slot->result) {
      const auto& error = slot->result->error();
      co_return Dialled(vl_protocol::err(DialFailure{error.display(), error.kind}));
    }
    co_return Dialled(std::move(slot->result->value()));
  }

  // True when a certificate was trusted; none when the command queue closed.
  asio::awaitable<std::optional<bool>> backoff_wait(Duration backoff) {
    const Instant deadline = now() + backoff;
    for (;;) {
      while (auto cmd = commands_.try_pop()) {
        if (const auto* trust = cmd->get_if<UiCmd::TrustCert>()) {
          trust::trust(data_dir_, config_->trusted_certs, trust->entries);
          co_return true;
        }
        // Anything else waits for no connection: dropped.
      }
      if (commands_.finished()) co_return std::nullopt;
      if (now() >= deadline) co_return false;
      co_await bell_->wait_until(deadline);
    }
  }

  // Waits briefly for a first inventory (quick support waits too); none when the command
  // queue closed meanwhile.
  asio::awaitable<std::optional<InventoryValue>> first_inventory() {
    const Instant deadline = now() + timings_.inventory_wait;
    for (;;) {
      if (inventory_->borrow().second) co_return inventory_->take();
      if (commands_.finished()) co_return std::nullopt;
      if (now() >= deadline) {
        log::net()->warn("inventory not ready after {} s: registering without it",
                         seconds_text(timings_.inventory_wait));
        co_return InventoryValue{0, std::nullopt};
      }
      co_await bell_->wait_until(deadline);
    }
  }

  asio::awaitable<End> serve(Connection connection) {
    auto conn = std::make_shared<Connection>(std::move(connection));
    auto link = open_hub_link(executor_, conn, services_->clock, bell_->ringer(), services_->out_backlog);
    Serving serving(*this, std::move(conn), std::move(link.out), std::move(link.inbox));
    ui_.send(UiEvent::Connection{false, "Connected - registering..."});
    auto taken = co_await first_inventory();
    if (!taken) co_return End::CommandsClosed;
    serving.register_agent(std::move(*taken));
    co_return co_await serving.run();
  }

  // One connection once dialled: its engine, its timers, and a handler for each source of
  // work, which the loop examines in turn.
  class Serving {
   public:
    Serving(Loop& loop, std::shared_ptr<Connection> conn, OutSender out, std::shared_ptr<HubInbox> inbox)
        : loop_(loop),
          conn_(std::move(conn)),
          out_(std::move(out)),
          inbox_(std::move(inbox)),
          engine_(loop.engine_parts(out_)),
          mode_(enrollment::mode(*loop.config_, loop.data_dir_)) {
      engine_.company = mode_.company;
      engine_.quick = mode_.quick;
      // A file queue over its bound holds the hub's frames; the loop, rung when it is under
      // again, lets them in.
      inbox_->engine_full = [engine = &engine_] { return engine->intake_full(); };
      engine_.intake_resumed = loop.bell_->ringer();
      auto bitlocker_queue = runtime::AsyncQueue<BitLockerVolumes>::create();
      bitlocker_tx_ = std::move(bitlocker_queue.first);
      bitlocker_rx_ = std::move(bitlocker_queue.second);
      bitlocker_rx_.notify(loop.bell_);
    }
    // The link outlives this connection's engine by a little.
    ~Serving() { inbox_->engine_full = nullptr; }

    // Sends RegisterAgent with the inventory taken for it, and starts the timers.
    void register_agent(InventoryValue taken) {
      msg::RegisterAgent reg;
      reg.machine_id = loop_.machine_id_;
      reg.display_name = hostname(loop_.services_->env, loop_.options_.etc_hostname);
      reg.agent_version = std::string(kAgentVersion);
      reg.os = fmt::format("{} {}", "linux", "x86_64");
      reg.tenant_key = mode_.tenant;
      // Only an inventory that went out counts as sent: in quick support it stays here, and
      // a hub that registers us normally after all gets it as the first update.
      if (!mode_.quick) {
        reg.inventory = std::move(taken.second);
        last_inventory_seq_ = taken.first;
      }
      reg.quick = mode_.quick;
      engine_.send_control(reg);

      registration_deadline_ = now() + timings().registration_limit;
      next_keep_alive_ = now() + timings().keep_alive;
      inbox_->last_receive = std::max(inbox_->last_receive, now());
      next_bitlocker_ = now();
    }

    asio::awaitable<End> run() {
      for (;;) {
        send_inventory_update();
        switch (next_ready()) {
          case Step::Handled:
            continue;
          case Step::Lost:
            co_return End::Lost;
          case Step::CommandsClosed:
            co_return End::CommandsClosed;
          case Step::Idle:
            break;
        }
        release_heap_if_due();
        co_await loop_.bell_->wait_until(next_wake());
      }
    }

   private:
    // What examining a source came to.
    enum class Step { Idle, Handled, Lost, CommandsClosed };
    using Source = Step (Serving::*)();

    // Examines every source once, starting one further each pass so that a busy source
    // cannot starve the others; handles the first ready one.
    Step next_ready() {
      static constexpr std::array<Source, 7> kSources{
          &Serving::inventory_changed,    &Serving::bitlocker_due,  &Serving::bitlocker_result,
          &Serving::registration_overdue, &Serving::keep_alive_due, &Serving::hub_frame,
          &Serving::front_end_command,
      };
      Step step = Step::Idle;
      for (std::size_t k = 0; k < kSources.size() && step == Step::Idle; ++k)
        step = (this->*kSources[(first_source_ + k) % kSources.size()])();
      first_source_ = (first_source_ + 1) % kSources.size();
      return step;
    }

    // The inventory watch changed or closed.
    Step inventory_changed() {
      if (!inventory_open_ || !(inventory().changed() || inventory().closed())) return Step::Idle;
      if (inventory().closed()) {
        inventory_open_ = false;
      } else if (!wants_inventory()) {
        (void)inventory().take();  // seen; the sequence number decides what is sent
      }
      return Step::Handled;
    }

    // Time for a BitLocker report: collected on the worker.
    Step bitlocker_due() {
      if (!engine_.registered || !engine_.escrow_bitlocker || bitlocker_running_ || now() < next_bitlocker_)
        return Step::Idle;
      next_bitlocker_ = now() + timings().bitlocker_period;
      bitlocker_running_ = true;
      const bool taken_job =
          loop_.services_->worker->try_post([tx = bitlocker_tx_] { bitlocker_report_task(tx); });
      if (!taken_job) bitlocker_running_ = false;  // tried again next period
      return Step::Handled;
    }

    // A BitLocker report came back from the worker: sent unless empty or a recent repeat.
    Step bitlocker_result() {
      auto volumes = bitlocker_rx_.try_pop();
      if (!volumes) return Step::Idle;
      bitlocker_running_ = false;
      const std::string text = msg::volumes_to_json(*volumes);
      const std::uint64_t hash = report_hash(text);
      const bool repeat = last_report_ && last_report_->first == hash &&
                          now() - last_report_->second < timings().bitlocker_repeat;
      if (engine_.escrow_bitlocker && !repeat && !volumes->empty()) {
        engine_.send_control(msg::BitLockerReport{std::move(*volumes)});
        last_report_.emplace(hash, now());
      }
      return Step::Handled;
    }

    Step registration_overdue() {
      if (engine_.registered || now() < registration_deadline_) return Step::Idle;
      log::net()->warn("server did not answer the registration within {} s",
                       seconds_text(timings().registration_limit));
      loop_.ui_.send(
          UiEvent::Connection{false, "Server did not answer the registration (" + loop_.config_->server_url +
                                         "). Is this a Halvenmoor server address (.../hub/session)?"});
      return lost();
    }

    // The keep-alive tick, which also runs the silence check.
    Step keep_alive_due() {
      if (now() < next_keep_alive_) return Step::Idle;
      next_keep_alive_ += timings().keep_alive;
      if (now() - inbox_->last_receive > timings().silence_limit) {
        log::net()->warn("no data from the server for {} s: reconnecting",
                         seconds_text(timings().silence_limit));
        return lost();
      }
      out_.send(WsMessage::ping());
      return Step::Handled;
    }

    // The next frame from the hub: a control message or a sealed session message.
    Step hub_frame() {
      auto frame = inbox_->take();
      if (!frame) return Step::Idle;
      if (!*frame) return lost();
      const auto& payload = frame->value().payload;
      received_since_release_ += payload.size();
      if (frame->value().kind != FrameKind::Text) {
        engine_.on_binary(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                                        payload.size()));
        return Step::Handled;
      }
      auto control = msg::ControlMsg::deserialize(payload);
      if (!control) return Step::Handled;
      engine_.on_control(std::move(control.value()));
      if (engine_.reconnect_requested && !engine_.busy()) {
        log::net()->info("enrollment changed: reconnecting");
        return lost();
      }
      return Step::Handled;
    }

    Step front_end_command() {
      if (auto cmd = loop_.commands_.try_pop()) {
        engine_.on_ui(std::move(*cmd));
        return Step::Handled;
      }
      // The front end is gone: leave without ending anything at the hub; the writer sends
      // what is queued and ends when its queue closes.
      return loop_.commands_.finished() ? Step::CommandsClosed : Step::Idle;
    }

    // A publication the hub has not seen goes out once it asks for updates.
    void send_inventory_update() {
      if (!wants_inventory() || inventory().borrow().first == last_inventory_seq_) return;
      auto [seq, inv] = inventory().take();
      last_inventory_seq_ = seq;
      if (inv) engine_.send_control(msg::InventoryUpdate{std::move(*inv)});
    }

    void release_heap_if_due() {
      if (received_since_release_ < kReleaseAfterBytes) return;
      received_since_release_ = 0;
      engine_.release_heap();
    }

    // The earliest timer the sources wait on.
    Instant next_wake() const {
      Instant wake = next_keep_alive_;
      if (!engine_.registered) wake = std::min(wake, registration_deadline_);
      if (engine_.registered && engine_.escrow_bitlocker && !bitlocker_running_)
        wake = std::min(wake, next_bitlocker_);
      return wake;
    }

    // Ends the connection here and at the front end.
    Step lost() {
      engine_.end_local(msg::EndReason::Error);
      out_.abort();
      conn_->abort();
      loop_.ui_.send(UiEvent::Connection{false, "Disconnected from server"});
      return Step::Lost;
    }

    bool wants_inventory() const { return engine_.registered && engine_.inventory_updates; }
    InventoryWatch::Receiver& inventory() { return *loop_.inventory_; }
    const runtime::EngineTimings& timings() const { return loop_.timings_; }
    Instant now() const { return loop_.now(); }

    Loop& loop_;
    std::shared_ptr<Connection> conn_;
    OutSender out_;
    std::shared_ptr<HubInbox> inbox_;
    Engine engine_;
    enrollment::Mode mode_;
    std::uint64_t last_inventory_seq_ = 0;
    bool inventory_open_ = true;
    Instant registration_deadline_{};
    Instant next_keep_alive_{};
    Instant next_bitlocker_{};
    runtime::Sender<BitLockerVolumes> bitlocker_tx_;
    runtime::AsyncReceiver<BitLockerVolumes> bitlocker_rx_;
    bool bitlocker_running_ = false;
    std::optional<std::pair<std::uint64_t, Instant>> last_report_;  // hash and time of the last sent
    std::size_t first_source_ = 0;
    std::size_t received_since_release_ = 0;
  };

  EngineParts engine_parts(const OutSender& out) const {
    EngineParts parts;
    parts.ui = ui_;
    parts.input = input_;
    parts.out = out;
    parts.stores = stores_;
    parts.data_dir = data_dir_;
    parts.agent_config = config_;
    parts.services = services_;
    parts.executor = executor_;
    return parts;
  }

  std::shared_ptr<const config::AgentConfig> config_;
  std::string machine_id_;
  std::filesystem::path data_dir_;
  Stores stores_;
  UiEventSender ui_;
  UiCmdReceiver commands_;
  RunOptions options_;
  std::shared_ptr<const EngineServices> services_;
  runtime::EngineTimings timings_;
  asio::any_io_executor executor_;
  std::shared_ptr<runtime::Doorbell> bell_;
  std::optional<InputSender> input_;
  std::optional<InventoryWatch::Receiver> inventory_;
};

}  // namespace

std::shared_ptr<const EngineServices> desktop_services(const platform::Desktop& desktop,
                                                       asio::any_io_executor blocking) {
  auto services = std::make_shared<EngineServices>();
  services->datagrams = desktop.datagrams;
  services->clipboard = desktop.clipboard;
  services->capture_task = [screen = desktop.screen](capture::CaptureDeps deps) {
    deps.open_source = screen;
    return capture::run(std::move(deps));
  };
  services->blocking = std::move(blocking);
  return services;
}

std::function<std::optional<InputSender>()> desktop_input(platform::InjectorFactory injector) {
  return [injector = std::move(injector)] {
    auto spawned = input::spawn(injector);
    return spawned ? std::optional<InputSender>(std::move(spawned.value())) : std::nullopt;
  };
}

asio::awaitable<void> run(config::AgentConfig config, std::string machine_id, std::filesystem::path data_dir,
                          Stores stores, UiEventSender ui, UiCmdReceiver commands, RunOptions options) {
  Loop loop(std::move(config), std::move(machine_id), std::move(data_dir), std::move(stores), std::move(ui),
            std::move(commands), std::move(options));
  co_await loop.run();
}

}  // namespace vl_agent::net
