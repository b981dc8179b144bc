// The hub dialler: from the hub URL to an open WebSocket connection (name
// lookup, staggered TCP attempts, TLS under the agent's trust rules for wss,
// the upgrade), each failure explained in one sentence. Serves the engine;
// await it from the engine's strand.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <stop_token>
#include <string>

#include "vl_protocol/dial/connection.hpp"
#include "vl_protocol/dial/errors.hpp"
#include "vl_protocol/result.hpp"

namespace vl_protocol::dial {

// The failure of a dial whose caller stopped it through `stop`.
inline constexpr std::string_view kCancelledText = "connection attempt cancelled";

// What kind of failure ended a dial, so that callers need not match sentences.
enum class DialErrorKind : std::uint8_t {
  Cancelled,  // the caller stopped the dial
  Untrusted,  // the verifier refused the server certificate (see last_untrusted_cert)
  Network,    // name lookup, TCP, or the connection dropping during a handshake
  Http,       // the server or a proxy answered the upgrade with another status
  Protocol,   // the address, TLS or WebSocket could not be spoken with that server
};

struct DialError {
  std::string message;  // one sentence; contains "certificate not trusted" for a refused certificate
  DialErrorKind kind = DialErrorKind::Network;
  unsigned http_status = 0;  // Http: the status of the answer
  std::string display() const { return "IO error: " + message; }
};

// The kind of a dial failure as it arose.
DialErrorKind kind_of(const WsError& error);

// Dials the hub at `url` (normally the result of url::hub_url). Sets no time
// limit of its own. When the caller stops waiting (the awaiting task is
// cancelled, or `stop` is requested) every attempt is cancelled and its socket
// closed at once, and a connection that completes after that is closed.
boost::asio::awaitable<Result<Connection, DialError>> connect(std::string url, std::stop_token stop = {});

}  // namespace vl_protocol::dial
