// TCP sockets that no started process inherits: for the dialler's connection to the hub and
// the session's tunnels. Any thread, on a socket not yet in use.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace vl_protocol::dial {

// Opens `socket` for `protocol` close-on-exec from its first instant; Asio's own open (and so
// a connect on a closed socket) leaves the descriptor inheritable, and setting the flag after
// it would leave a window in which a process started on another thread keeps it.
boost::system::error_code open_close_on_exec(boost::asio::ip::tcp::socket& socket,
                                             const boost::asio::ip::tcp& protocol);

}  // namespace vl_protocol::dial
