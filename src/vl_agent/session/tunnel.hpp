// Remote Desktop tunnels: one TCP connection from this machine to an RDP service here or on
// a private address of the local network, its bytes carried inside the session. The tunnel
// task checks and resolves the target once, connects to the address it checked and copies
// both ways, reporting through TunnelEvents. Runs on an Asio executor; a Tunnel handle
// belongs to the engine task.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "vl_protocol/bytes.hpp"
#include "vl_protocol/result.hpp"

namespace vl_agent::tunnel {

// Remote Desktop's port: the default and the only one allowed.
inline constexpr std::uint16_t kRdpPort = 3389;
inline constexpr std::chrono::seconds kLookupLimit{5};
inline constexpr std::chrono::seconds kConnectLimit{6};
// Largest piece read from the target and sent on as one TunnelData.
inline constexpr std::size_t kReadSize = 16'384;
// Chunks from the technician that may wait for a slow target.
inline constexpr std::size_t kQueueCapacity = 256;
// Bytes of those chunks: a technician's frames may be large, and RDP's own traffic towards
// the target is far below this.
inline constexpr std::size_t kQueueBytes = std::size_t{4} << 20;
// How often a tunnel held back by a long outgoing queue looks again.
inline constexpr std::chrono::milliseconds kHoldPoll{10};

inline constexpr std::string_view kNotKeepingUp = "Remote Desktop target is not keeping up (tunnel closed)";
inline constexpr std::string_view kClosed = "tunnel closed";

struct Opened {
  std::uint32_t tunnel_id = 0;
  bool operator==(const Opened&) const = default;
};
struct Data {
  std::uint32_t tunnel_id = 0;
  vl_protocol::Bytes data;
  bool operator==(const Data&) const = default;
};
struct Closed {
  std::uint32_t tunnel_id = 0;
  std::optional<std::string> error;
  bool operator==(const Closed&) const = default;
};
// One report of a tunnel task, in the order the task made them.
struct TunnelEvent {
  std::variant<Opened, Data, Closed> value;

  TunnelEvent(Opened e) : value(std::move(e)) {}
  TunnelEvent(Data e) : value(std::move(e)) {}
  TunnelEvent(Closed e) : value(std::move(e)) {}
  std::size_t queued_bytes() const {
    const auto* d = std::get_if<Data>(&value);
    return d ? d->data.size() : 0;
  }
  bool operator==(const TunnelEvent&) const = default;
};

// Receives a tunnel's events in order; called from the tunnel's strand.
using EventSink = std::function<void(TunnelEvent)>;

struct Options {
  std::uint16_t port = kRdpPort;
  std::chrono::milliseconds lookup_limit = kLookupLimit;
  std::chrono::milliseconds connect_limit = kConnectLimit;
  std::size_t queue_capacity = kQueueCapacity;
  std::size_t queue_bytes = kQueueBytes;
  // True while what the tunnel read cannot leave fast enough; reading from the target waits
  // until it is false again. Any thread.
  std::function<bool()> congested;
  // This machine's own address, for a tunnel without a target.
  std::function<boost::asio::ip::address()> own_address;
  // Called once the target has passed its checks, before connecting (not for a tunnel
  // without a target, which needs none); from the tunnel's strand.
  std::function<void()> on_checked;
};

// (host, port) of a target text; the port is `default_port` when the text names none.
vl_protocol::Result<std::pair<std::string, std::uint16_t>> split_host_port(
    std::string_view text, std::uint16_t default_port = kRdpPort);

// The address of a tunnel without a target: the primary IPv4 address (platform::posix::route_ip),
// else the IPv6 one, else 127.0.0.1.
boost::asio::ip::address own_address();

// The private ranges a target may resolve into.
bool is_private(const boost::asio::ip::address& address);

class Tunnel {
 public:
  Tunnel(Tunnel&&) noexcept = default;
  Tunnel& operator=(Tunnel&&) noexcept;
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;
  // Aborts the task: the connection closes at once and no further event is sent.
  ~Tunnel();

  // Queues bytes for the target without waiting.
  vl_protocol::Result<void> send(vl_protocol::Bytes data);
  bool finished() const;

  struct State;

 private:
  friend Tunnel open_rdp(const boost::asio::any_io_executor&, std::uint32_t, std::optional<std::string>,
                         EventSink, Options);
  explicit Tunnel(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void abort();
  std::shared_ptr<State> state_;
};

// Starts the tunnel task and returns at once.
Tunnel open_rdp(const boost::asio::any_io_executor& executor, std::uint32_t tunnel_id,
                std::optional<std::string> target, EventSink sink, Options options = {});

}  // namespace vl_agent::tunnel
