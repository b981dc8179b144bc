// A scripted hub on loopback: a WebSocket server (ws, or wss with a minted
// certificate) that accepts agent connections and lets a test read the
// agent's frames and answer them. The hub runs on its own thread; every call
// here blocks with a time limit and may come from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/certs.hpp"
#include "vl_protocol/bytes.hpp"
#include "vl_protocol/dial/connection.hpp"

namespace vl_test {

using namespace std::chrono_literals;

// One agent connection as the hub sees it.
class HubPeer {
 public:
  struct State;
  explicit HubPeer(std::shared_ptr<State> state);

  // The upgrade request's target and a header of it ("" when absent).
  std::string target() const;
  std::string header(std::string_view name) const;
  // TLS only: the server name the client sent ("" without SNI) and the ALPN protocol agreed.
  std::string server_name() const;
  std::string alpn() const;

  // The agent's next text or binary message; none on time-out or when the connection has ended.
  std::optional<vl_protocol::dial::Frame> next_frame(std::chrono::milliseconds timeout = 5s);
  void send_text(std::string text);
  void send_binary(vl_protocol::Bytes data);
  // Sends a close frame.
  void close(std::uint16_t code = 1000, std::string reason = {});
  // Drops the TCP connection without a close frame.
  void drop();
  // Stops reading from the agent, leaving the connection open: the agent's frames and pings
  // go unanswered, as with a hub that hangs.
  void stop_reading();
  // Stops reading from the agent once its next frame is read, while sending goes on: a hub
  // that keeps asking but takes none of the answers.
  void stop_reading_after_next();
  // True once the connection has ended (the agent closed it, or it failed).
  bool wait_closed(std::chrono::milliseconds timeout = 5s);
  // The agent's close code, when it sent a close frame.
  std::optional<std::uint16_t> close_code() const;

 private:
  std::shared_ptr<State> state_;
};

class FakeHub {
 public:
  struct Options {
    bool tls = false;
    // The server certificate for wss; a fresh self-signed loopback certificate when none.
    std::optional<TestCert> cert;
    // Further certificates the server sends after its own (intermediates).
    std::vector<TestCert> chain;
    std::string address = "127.0.0.1";
  };

  // None when the address cannot be bound.
  static std::unique_ptr<FakeHub> start(Options options);
  static std::unique_ptr<FakeHub> start_ws() { return start(Options{}); }
  static std::unique_ptr<FakeHub> start_wss(TestCert cert) {
    Options o;
    o.tls = true;
    o.cert = std::move(cert);
    return start(std::move(o));
  }
  ~FakeHub();

  std::uint16_t port() const;
  const TestCert& cert() const;
  // "ws://host:port/path" or "wss://...", an IPv6 host in brackets.
  std::string url(std::string_view host = "127.0.0.1", std::string_view path = "/hub/session") const;

  // The next agent connection that completed the upgrade; none on time-out.
  std::optional<HubPeer> accept(std::chrono::milliseconds timeout = 5s);
  // Connections whose TLS or WebSocket handshake failed on the hub's side,
  // waiting up to `timeout` for at least `at_least` (the client may learn of
  // the failure before the hub's side has finished with it).
  std::size_t failed_handshakes(std::size_t at_least = 0, std::chrono::milliseconds timeout = 5s) const;

  struct State;

 private:
  FakeHub() = default;
  std::unique_ptr<State> state_;
};

}  // namespace vl_test
