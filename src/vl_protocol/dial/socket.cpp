/*
 * Creates the descriptor with SOCK_CLOEXEC in the same system call, then hands it to the Asio
 * socket.
 */
#include "vl_protocol/dial/socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vl_protocol::dial {

boost::system::error_code open_close_on_exec(boost::asio::ip::tcp::socket& socket,
                                             const boost::asio::ip::tcp& protocol) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return {errno, boost::system::system_category()};
  boost::system::error_code ec;
  socket.assign(protocol, fd, ec);
  // A failed assign leaves the descriptor with this function, which must close it.
  if (ec) ::close(fd);
  return ec;
}

}  // namespace vl_protocol::dial
