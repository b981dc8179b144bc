#include "vl_agent/engine/run.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <optional>
#include <stop_token>

#include "vl_agent/engine/ctrl.hpp"
#include "vl_agent/engine/hostname.hpp"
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
using vl_protocol::dial::Frame;
using vl_protocol::dial::FrameKind;
using vl_protocol::dial::LinkError;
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

// What the connection's reader has received, waiting for the loop. Strand only.
struct Inbox {
  std::deque<vl_protocol::Result<Frame, LinkError>> frames;
  Instant last_receive{};
};

asio::awaitable<void> ws_writer(std::shared_ptr<Connection> conn, runtime::AsyncReceiver<WsMessage> queue) {
  while (auto m = co_await queue.pop()) {
    vl_protocol::Result<void, LinkError> sent;
    switch (m->kind) {
      case WsMessage::Kind::Text:
        sent = co_await conn->send_text(std::move(m->text));
        break;
      case WsMessage::Kind::Binary:
        sent = co_await conn->send_binary(std::move(m->binary));
        break;
      case WsMessage::Kind::Ping:
        sent = co_await conn->ping();
        break;
    }
    if (!sent) break;
  }
  // Nothing more will be written: release the socket, which also ends the reader.
  conn->abort();
}

asio::awaitable<void> ws_reader(std::shared_ptr<Connection> conn, std::shared_ptr<Inbox> inbox,
                                std::shared_ptr<const runtime::Clock> clock, std::function<void()> ring) {
  for (;;) {
    auto frame = co_await conn->read();
    inbox->last_receive = clock->now();
    const bool ended = !frame;
    inbox->frames.push_back(std::move(frame));
    ring();
    if (ended) co_return;
  }
}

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
      : config_(std::move(config)),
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
      ui_.send(UiEvent::Connection{false, "Connecting to " + config_.server_url + "..."});
      log::net()->info("connecting to {}", config_.server_url);
      auto dialled = co_await dial();
      if (!dialled) co_return;  // the command queue closed
      if (*dialled) {
        backoff = timings_.backoff_initial;
        if (co_await serve(std::move(dialled->value())) == End::CommandsClosed) co_return;
      } else {
        const DialFailure& failure = dialled->error();
        log::net()->warn("cannot reach {}: {}", config_.server_url, failure.text);
        ui_.send(UiEvent::Connection{false, "Cannot reach " + config_.server_url + ": " + failure.text});
        if (failure.kind == vl_protocol::dial::DialErrorKind::Untrusted) {
          if (auto cert = vl_protocol::dial::last_untrusted_cert())
            ui_.send(UiEvent::Untrusted{config_.server_url, std::move(*cert)});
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
    asio::co_spawn(executor_, dial_into(config_.server_url, stop.get_token(), slot, bell_->ringer()),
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
          trust::trust(data_dir_, config_.trusted_certs, trust->entries);
          co_return true;
        }
        // Anything else waits for no connection: dropped.
      }
      if (commands_.finished()) co_return std::nullopt;
      if (now() >= deadline) co_return false;
      co_await bell_->wait_until(deadline);
    }
  }

  asio::awaitable<End> serve(Connection connection) {
    auto conn = std::make_shared<Connection>(std::move(connection));
    auto out_queue = runtime::AsyncQueue<WsMessage>::create();
    OutSender out = std::move(out_queue.first);
    asio::co_spawn(executor_, ws_writer(conn, std::move(out_queue.second)), asio::detached);
    auto inbox = std::make_shared<Inbox>();
    inbox->last_receive = now();
    // The hub's pongs count as traffic for the silence check, like any frame.
    conn->on_control_frame([inbox, clock = services_->clock] { inbox->last_receive = clock->now(); });
    asio::co_spawn(executor_, ws_reader(conn, inbox, services_->clock, bell_->ringer()), asio::detached);

    EngineParts parts;
    parts.ui = ui_;
    parts.input = input_;
    parts.out = out;
    parts.stores = stores_;
    parts.data_dir = data_dir_;
    parts.server_url = config_.server_url;
    parts.trusted_certs = config_.trusted_certs;
    parts.services = services_;
    parts.executor = executor_;
    Engine engine(std::move(parts));
    const auto mode = enrollment::mode(config_, data_dir_);
    engine.company = mode.company;
    engine.quick = mode.quick;
    ui_.send(UiEvent::Connection{false, "Connected - registering..."});

    // Wait briefly for a first inventory; quick support waits too.
    InventoryValue taken{0, std::nullopt};
    const Instant inventory_deadline = now() + timings_.inventory_wait;
    for (;;) {
      if (inventory_->borrow().second) {
        taken = inventory_->take();
        break;
      }
      if (commands_.finished()) co_return End::CommandsClosed;
      if (now() >= inventory_deadline) {
        log::net()->warn("inventory not ready after {} s: registering without it",
                         seconds_text(timings_.inventory_wait));
        break;
      }
      co_await bell_->wait_until(inventory_deadline);
    }

    msg::RegisterAgent reg;
    reg.machine_id = machine_id_;
    reg.display_name = hostname(services_->env, options_.etc_hostname);
    reg.agent_version = std::string(kAgentVersion);
    reg.os = fmt::format("{} {}", "linux", "x86_64");
    reg.tenant_key = mode.tenant;
    // Only an inventory that went out counts as sent: in quick support it stays here, and
    // a hub that registers us normally after all gets it as the first update.
    std::uint64_t last_inventory_seq = 0;
    if (!mode.quick) {
      reg.inventory = std::move(taken.second);
      last_inventory_seq = taken.first;
    }
    reg.quick = mode.quick;
    engine.send_control(reg);

    const Instant registration_deadline = now() + timings_.registration_limit;
    Instant next_keep_alive = now() + timings_.keep_alive;
    inbox->last_receive = std::max(inbox->last_receive, now());
    bool inventory_open = true;
    Instant next_bitlocker = now();
    auto bitlocker_queue = runtime::AsyncQueue<BitLockerVolumes>::create();
    runtime::Sender<BitLockerVolumes> bitlocker_tx = std::move(bitlocker_queue.first);
    runtime::AsyncReceiver<BitLockerVolumes> bitlocker_rx = std::move(bitlocker_queue.second);
    bitlocker_rx.notify(bell_);
    bool bitlocker_running = false;
    std::optional<std::pair<std::uint64_t, Instant>> last_report;

    auto end_connection = [&] {
      engine.end_local(msg::EndReason::Error);
      out.abort();
      conn->abort();
      ui_.send(UiEvent::Connection{false, "Disconnected from server"});
    };

    constexpr std::size_t kSources = 7;
    std::size_t first_source = 0;
    std::size_t received_since_release = 0;
    for (;;) {
      if (engine.registered && engine.inventory_updates && inventory_->borrow().first != last_inventory_seq) {
        auto [seq, inv] = inventory_->take();
        last_inventory_seq = seq;
        if (inv) engine.send_control(msg::InventoryUpdate{std::move(*inv)});
      }

      // Examine every enabled source once, starting one further each pass so that a busy
      // source cannot starve the others; handle the first ready one.
      bool handled = false;
      for (std::size_t k = 0; k < kSources && !handled; ++k) {
        switch ((first_source + k) % kSources) {
          case 0:  // inventory watch changed
            if (inventory_open && (inventory_->changed() || inventory_->closed())) {
              if (inventory_->closed()) {
                inventory_open = false;
              } else if (!(engine.registered && engine.inventory_updates)) {
                (void)inventory_->take();  // seen; the sequence number decides what is sent
              }
              handled = true;
            }
            break;
          case 1:  // BitLocker tick
            if (engine.registered && engine.escrow_bitlocker && !bitlocker_running &&
                now() >= next_bitlocker) {
              next_bitlocker = now() + timings_.bitlocker_period;
              bitlocker_running = true;
              const bool taken_job =
                  services_->worker->try_post([tx = bitlocker_tx] { bitlocker_report_task(tx); });
              if (!taken_job) bitlocker_running = false;  // tried again next period
              handled = true;
            }
            break;
          case 2:  // BitLocker result
            if (auto volumes = bitlocker_rx.try_pop()) {
              bitlocker_running = false;
              const std::string text = msg::volumes_to_json(*volumes);
              const std::uint64_t hash = report_hash(text);
              const bool repeat = last_report && last_report->first == hash &&
                                  now() - last_report->second < timings_.bitlocker_repeat;
              if (engine.escrow_bitlocker && !repeat && !volumes->empty()) {
                engine.send_control(msg::BitLockerReport{std::move(*volumes)});
                last_report.emplace(hash, now());
              }
              handled = true;
            }
            break;
          case 3:  // registration deadline
            if (!engine.registered && now() >= registration_deadline) {
              log::net()->warn("server did not answer the registration within {} s",
                               seconds_text(timings_.registration_limit));
              ui_.send(UiEvent::Connection{false,
                                           "Server did not answer the registration (" + config_.server_url +
                                               "). Is this a Halvenmoor server address (.../hub/session)?"});
              end_connection();
              co_return End::Lost;
            }
            break;
          case 4:  // keep-alive tick
            if (now() >= next_keep_alive) {
              next_keep_alive += timings_.keep_alive;
              if (now() - inbox->last_receive > timings_.silence_limit) {
                log::net()->warn("no data from the server for {} s: reconnecting",
                                 seconds_text(timings_.silence_limit));
                end_connection();
                co_return End::Lost;
              }
              out.send(WsMessage::ping());
              handled = true;
            }
            break;
          case 5:  // WebSocket message
            if (!inbox->frames.empty()) {
              auto frame = std::move(inbox->frames.front());
              inbox->frames.pop_front();
              if (!frame) {
                end_connection();
                co_return End::Lost;
              }
              received_since_release += frame.value().payload.size();
              if (frame.value().kind == FrameKind::Text) {
                auto control = msg::ControlMsg::deserialize(frame.value().payload);
                if (control) {
                  engine.on_control(std::move(control.value()));
                  if (engine.reconnect_requested && !engine.busy()) {
                    log::net()->info("enrollment changed: reconnecting");
                    end_connection();
                    co_return End::Lost;
                  }
                }
              } else {
                const auto& p = frame.value().payload;
                engine.on_binary(
                    std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(p.data()), p.size()));
              }
              handled = true;
            }
            break;
          case 6:  // front-end command
            if (auto cmd = commands_.try_pop()) {
              engine.on_ui(std::move(*cmd));
              handled = true;
            } else if (commands_.finished()) {
              // The front end is gone: leave without ending anything at the hub; the writer
              // sends what is queued and ends when its queue closes.
              co_return End::CommandsClosed;
            }
            break;
        }
      }
      first_source = (first_source + 1) % kSources;
      if (handled) continue;
      if (received_since_release >= kReleaseAfterBytes) {
        received_since_release = 0;
        engine.release_heap();
      }

      Instant wake = next_keep_alive;
      if (!engine.registered) wake = std::min(wake, registration_deadline);
      if (engine.registered && engine.escrow_bitlocker && !bitlocker_running)
        wake = std::min(wake, next_bitlocker);
      co_await bell_->wait_until(wake);
    }
  }

  config::AgentConfig config_;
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

std::shared_ptr<const EngineServices> desktop_services(asio::any_io_executor blocking) {
  auto services = std::make_shared<EngineServices>();
  services->capture_task = [](capture::CaptureDeps deps) { return capture::run(std::move(deps)); };
  services->blocking = std::move(blocking);
  return services;
}

asio::awaitable<void> run(config::AgentConfig config, std::string machine_id, std::filesystem::path data_dir,
                          Stores stores, UiEventSender ui, UiCmdReceiver commands, RunOptions options) {
  Loop loop(std::move(config), std::move(machine_id), std::move(data_dir), std::move(stores), std::move(ui),
            std::move(commands), std::move(options));
  co_await loop.run();
}

}  // namespace vl_agent::net
