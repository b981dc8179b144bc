// The hub dialler: from the hub URL to an open WebSocket connection (name
// lookup, staggered TCP attempts, TLS under the agent's trust rules for wss,
// the upgrade), each failure explained in one sentence. Serves the engine;
// await it from the engine's strand.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <stop_token>
#include <string>

#include "vl_protocol/dial/connection.hpp"
#include "vl_protocol/dial/errors.hpp"
#include "vl_protocol/result.hpp"

namespace vl_protocol::dial {

// The failure of a dial whose caller stopped it through `stop`.
inline constexpr std::string_view kCancelledText = "connection attempt cancelled";

struct DialError {
  std::string message;  // one sentence; contains "certificate not trusted" for a refused certificate
  std::string display() const { return "IO error: " + message; }
};

// Dials the hub at `url` (normally the result of url::hub_url). Sets no time
// limit of its own. When the caller stops waiting (the awaiting task is
// cancelled, or `stop` is requested) every attempt is cancelled and its socket
// closed at once, and a connection that completes after that is closed.
boost::asio::awaitable<Result<Connection, DialError>> connect(std::string url, std::stop_token stop = {});

}  // namespace vl_protocol::dial
