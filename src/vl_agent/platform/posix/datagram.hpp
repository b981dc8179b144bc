// UDP datagrams over a real socket, for Wake-on-LAN broadcasts. Blocking; one job at a time
// per sender.
#pragma once

#include "vl_agent/platform/datagram.hpp"

namespace vl_agent::platform::posix {

class UdpDatagramSender final : public DatagramSender {
 public:
  UdpDatagramSender() = default;
  ~UdpDatagramSender() override;
  UdpDatagramSender(const UdpDatagramSender&) = delete;
  UdpDatagramSender& operator=(const UdpDatagramSender&) = delete;

  vl_protocol::Result<void> open() override;
  vl_protocol::Result<void> send_to(const std::string& ipv4, std::uint16_t port,
                                    std::span<const std::uint8_t> payload) override;
  void close() override;

 private:
  int fd_ = -1;
};

DatagramSenderFactory udp_factory();

}  // namespace vl_agent::platform::posix
