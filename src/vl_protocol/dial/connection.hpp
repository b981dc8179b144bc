// An open WebSocket connection to the hub (over TCP, or TLS for wss), as the
// dialler hands it to the engine. Every call must come from one strand (the
// engine's); one read and one send may be outstanding at the same time, and a
// ping or a close may run alongside them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vl_protocol/bytes.hpp"
#include "vl_protocol/result.hpp"

namespace vl_protocol::dial {

enum class FrameKind : std::uint8_t { Text, Binary };

struct Frame {
  FrameKind kind = FrameKind::Text;
  std::string payload;  // the message's bytes (UTF-8 for text)
};

struct LinkError {
  enum class Kind : std::uint8_t {
    Closed,   // the peer closed the connection with a close frame
    Aborted,  // abort() was called, or the awaiting task was cancelled
    Failed,   // I/O or protocol failure
  };
  Kind kind = Kind::Failed;
  std::uint16_t close_code = 0;  // Closed: the peer's close code (0 when it sent none)
  std::string text;              // Closed: the peer's reason; otherwise a description
};

// The server's answer to the upgrade request.
struct HandshakeResponse {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
};

class Connection {
 public:
  class Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  bool is_tls() const;
  const HandshakeResponse& response() const;

  // The next text or binary message; pings from the peer are answered meanwhile.
  boost::asio::awaitable<Result<Frame, LinkError>> read();
  boost::asio::awaitable<Result<void, LinkError>> send_text(std::string text);
  boost::asio::awaitable<Result<void, LinkError>> send_binary(Bytes data);
  boost::asio::awaitable<Result<void, LinkError>> ping();
  // Sends a normal close frame and waits for the peer's.
  boost::asio::awaitable<Result<void, LinkError>> close();
  // Closes the socket at once; outstanding operations end with Aborted.
  void abort();
  // Called for every ping, pong or close frame that a read meets, on the connection's
  // strand; lets the caller count the peer's answers to its pings as traffic.
  void on_control_frame(std::function<void()> fn);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vl_protocol::dial
