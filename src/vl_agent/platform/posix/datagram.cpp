/*
 * Sends IPv4 datagrams through one UDP socket that the sender owns. open() must succeed before
 * send_to() can work; close() may be repeated, and the destructor calls it too, so the descriptor
 * is not left behind.
 */
#include "vl_agent/platform/posix/datagram.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vl_agent::platform::posix {

namespace {
std::string system_text(int error) {
  return std::strerror(error);
}
}  // namespace

UdpDatagramSender::~UdpDatagramSender() {
  close();
}

vl_protocol::Result<void> UdpDatagramSender::open() {
  // Opening again first drops the old socket, whose descriptor would otherwise leak.
  close();
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return vl_protocol::err(system_text(errno));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  const int on = 1;
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
      ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    // Saved first, since close() may overwrite errno.
    const int error = errno;
    close();
    return vl_protocol::err(system_text(error));
  }
  return {};
}

vl_protocol::Result<void> UdpDatagramSender::send_to(const std::string& ipv4, std::uint16_t port,
                                                     std::span<const std::uint8_t> payload) {
  if (fd_ < 0) return vl_protocol::err("socket not open");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  // Takes a numeric dotted address only; a host name is refused and not looked up.
  if (::inet_pton(AF_INET, ipv4.c_str(), &to.sin_addr) != 1) return vl_protocol::err("invalid address");
  const auto sent =
      ::sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (sent < 0) return vl_protocol::err(system_text(errno));
  return {};
}

void UdpDatagramSender::close() {
  if (fd_ >= 0) ::close(fd_);
  // -1 stands for no socket: a second close() does nothing and send_to() reports an error.
  fd_ = -1;
}

DatagramSenderFactory udp_factory() {
  return []() -> std::unique_ptr<DatagramSender> { return std::make_unique<UdpDatagramSender>(); };
}

}  // namespace vl_agent::platform::posix
