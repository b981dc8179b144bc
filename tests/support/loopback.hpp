// Misbehaving servers on loopback for dialler and engine tests: nothing
// listening, reset, close, silence, fixed HTTP answers. Each runs on its own
// thread; the accessors may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace vl_test {

// A port on 127.0.0.1 where nothing listens (bound once, then released).
std::uint16_t closed_port();

// True when ::1 can be bound here.
bool ipv6_loopback_available();

enum class Behaviour {
  Reset,   // reads the first bytes, then resets the connection
  Close,   // reads the first bytes, then closes it in order
  Silent,  // accepts and never answers
  Http,    // answers the first request (or a TLS hello) with a fixed HTTP status
};

class LoopbackServer {
 public:
  // None when `address` cannot be bound.
  static std::unique_ptr<LoopbackServer> start(Behaviour behaviour, unsigned http_status = 0,
                                               const std::string& address = "127.0.0.1");
  ~LoopbackServer();

  std::uint16_t port() const;
  // Connections accepted so far, and of those the ones whose client has gone.
  std::size_t accepted() const;
  std::size_t client_gone() const;
  bool wait_accepted(std::size_t count, std::chrono::milliseconds timeout) const;
  bool wait_client_gone(std::size_t count, std::chrono::milliseconds timeout) const;

  struct State;

 private:
  LoopbackServer() = default;
  std::unique_ptr<State> state_;
};

}  // namespace vl_test
