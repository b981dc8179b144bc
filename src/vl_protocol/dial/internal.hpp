// The dialler's inner steps, open to its tests: URL reading, address
// ordering, the staggered connection race and the unexplained dial. Every
// coroutine here runs on one strand per dial.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "vl_protocol/dial/connect.hpp"
#include "vl_protocol/dial/errors.hpp"
#include "vl_protocol/result.hpp"

namespace vl_protocol::dial {

using Endpoint = boost::asio::ip::tcp::endpoint;

// An address that neither answers nor fails costs this long before the next one is tried.
inline constexpr std::chrono::milliseconds kAttemptStagger{250};

// What the upgrade request is built from.
struct WsUrl {
  bool tls = false;
  std::string host;         // brackets removed: the display host
  std::uint16_t port = 0;   // explicit, else 443 or 80
  std::string host_header;  // the authority without user information
  std::string target;       // path and query, "/" at least
};

// Reads a ws or wss URL; the error is the address or format error of the WebSocket client.
Result<WsUrl, WsError> parse_ws_url(std::string_view url);

// The host of `url` without brackets; none when the URL cannot be read.
std::optional<std::string> display_host(std::string_view url);

// The I/O kind of an operating-system or stream error.
IoError to_io_error(const boost::system::error_code& ec);

// Alternates address families, starting with the family of the first address.
std::vector<Endpoint> interleave(std::vector<Endpoint> addrs);

// One TCP connection attempt; must end when the awaiting task is cancelled.
using ConnectStep =
    std::function<boost::asio::awaitable<boost::system::error_code>(boost::asio::ip::tcp::socket&, Endpoint)>;
// Name lookup: the addresses, or the resolver's error text.
using ResolveStep = std::function<boost::asio::awaitable<Result<std::vector<Endpoint>, std::string>>(
    std::string host, std::uint16_t port)>;

boost::asio::awaitable<boost::system::error_code> tcp_connect(boost::asio::ip::tcp::socket& socket,
                                                              Endpoint ep);
boost::asio::awaitable<Result<std::vector<Endpoint>, std::string>> system_resolve(std::string host,
                                                                                  std::uint16_t port);

struct DialSteps {
  ResolveStep resolve = system_resolve;
  ConnectStep connect = tcp_connect;
  std::chrono::milliseconds stagger = kAttemptStagger;
};

// Starts an attempt per address, the next one after `stagger` or at once when
// one fails; the first success wins and every other attempt is cancelled.
// Cancelling the awaiting task cancels every attempt.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket, IoError>> race(std::vector<Endpoint> addrs,
                                                                           ConnectStep connect,
                                                                           std::chrono::milliseconds stagger);

// How the dial's owner stops connect_inner the moment the caller stops
// waiting: it closes the socket being handshaken on and marks the dial
// stopped, which connect_inner checks after each step. Strand only.
struct DialControl {
  std::function<void()> close_socket;
  bool stopped = false;
};

// The dial itself, with the error as it arose (not yet explained).
boost::asio::awaitable<Result<Connection, WsError>> connect_inner(std::string url, const DialSteps& steps,
                                                                  DialControl& control);

// connect with replaceable steps.
boost::asio::awaitable<Result<Connection, DialError>> connect_with(std::string url, std::stop_token stop,
                                                                   DialSteps steps);

}  // namespace vl_protocol::dial
