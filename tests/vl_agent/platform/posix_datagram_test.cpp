/*
 * Sends UDP datagrams over loopback to a plain socket and compares the bytes that arrive. The
 * sender must be opened before it can send, and refuses again once closed.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include "vl_agent/platform/posix/datagram.hpp"

namespace vl_agent::platform::posix {
namespace {

// A UDP socket on a free loopback port.
struct LoopbackReceiver {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  LoopbackReceiver() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed bind leaves port at 0, which the test checks before it sends anything.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    // The bind asked for port 0, so the system chose one; getsockname tells which.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~LoopbackReceiver() { ::close(fd); }
  std::vector<std::uint8_t> receive() {
    pollfd p{fd, POLLIN, 0};
    // Waits at most five seconds, so a lost datagram gives an empty vector instead of a hang.
    if (::poll(&p, 1, 5000) != 1) return {};
    std::array<std::uint8_t, 256> buf{};
    const auto n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return {};
    return {buf.begin(), buf.begin() + n};
  }
};

TEST(UdpDatagramSender, SendsDatagramsOnItsOpenedSocket) {
  LoopbackReceiver rx;
  ASSERT_NE(rx.port, 0);
  auto sender = udp_factory()();
  const std::vector<std::uint8_t> payload{1, 2, 3};
  EXPECT_FALSE(sender->send_to("127.0.0.1", rx.port, payload)) << "nothing is sent before open";
  ASSERT_TRUE(sender->open());
  ASSERT_TRUE(sender->send_to("127.0.0.1", rx.port, payload));
  EXPECT_EQ(rx.receive(), payload);
  EXPECT_FALSE(sender->send_to("not an address", rx.port, payload));
  sender->close();
  EXPECT_FALSE(sender->send_to("127.0.0.1", rx.port, payload));
}

}  // namespace
}  // namespace vl_agent::platform::posix
