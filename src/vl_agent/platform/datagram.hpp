// Sending UDP datagrams, for Wake-on-LAN broadcasts. The engine gets one injected, so that
// tests record what would be sent instead of broadcasting. Blocking; call from a worker.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "vl_protocol/result.hpp"

namespace vl_agent::platform {

class DatagramSender {
 public:
  virtual ~DatagramSender() = default;
  // A socket bound to any local address, with broadcasts allowed; the error is the system's text.
  virtual vl_protocol::Result<void> open() = 0;
  // One datagram to `ipv4`:`port` on the opened socket.
  virtual vl_protocol::Result<void> send_to(const std::string& ipv4, std::uint16_t port,
                                            std::span<const std::uint8_t> payload) = 0;
  virtual void close() = 0;
};

// A fresh sender over a real UDP socket for each job.
using DatagramSenderFactory = std::function<std::unique_ptr<DatagramSender>()>;

}  // namespace vl_agent::platform
