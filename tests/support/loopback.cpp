/*
 * Runs a TCP server on a thread of its own, with one coroutine accepting and one more for each
 * connection. start binds first, then spawns the accept loop and starts the thread; a connection
 * plays out the chosen behaviour and, except after a reset, is then read until its client goes.
 * The coroutines report through two counters under a mutex, which the accessors read and the wait
 * calls sleep on. The behaviour and the status are set before the thread starts and not changed
 * later, so the coroutines read them without the lock.
 */
#include "support/loopback.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/async.hpp"

namespace vl_test {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// What the server thread and the callers' threads share. The acceptor is built on ioc, so ioc is
// declared before it and destroyed after it.
struct LoopbackServer::State {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  Behaviour behaviour = Behaviour::Silent;
  unsigned status = 0;
  std::thread thread;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::size_t accepted = 0;
  std::size_t gone = 0;

  // Takes a pointer to the member, so one function serves both counters. It wakes every waiter, as
  // each may wait for another counter or another number.
  void count(std::size_t State::*field) {
    std::lock_guard lock(mutex);
    ++(this->*field);
    changed.notify_all();
  }

  // The condition is tested before sleeping, so a number reached earlier returns true at once;
  // false means the time ran out.
  bool wait(std::size_t State::*field, std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return this->*field >= n; });
  }
};

namespace {

std::string http_answer(unsigned status) {
  const std::string body = "status " + std::to_string(status) + "\n";
  // The length covers the body with its newline: for 503 the body is "status 503\n", 11 bytes.
  return "HTTP/1.1 " + std::to_string(status) +
         " Test\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Reads until the client goes; counts it.
asio::awaitable<void> drain(LoopbackServer::State* st, tcp::socket& socket) {
  char buf[4096];
  error_code ec;
  // An orderly close and a reset both arrive as an error code, so either one ends the loop.
  while (!ec)
    co_await socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
  st->count(&LoopbackServer::State::gone);
}

// The socket is taken by value: the coroutine owns it, and the connection closes when the
// coroutine ends.
asio::awaitable<void> serve(LoopbackServer::State* st, tcp::socket socket) {
  error_code ec;
  char buf[4096];
  switch (st->behaviour) {
    case Behaviour::Silent:
      break;
    case Behaviour::Reset: {
      co_await socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      // Lingering for zero seconds makes the close send a reset instead of an orderly end, so it
      // must be set before the close.
      socket.set_option(asio::socket_base::linger(true, 0), ec);
      socket.close(ec);
      // This path never reaches drain, so it counts the connection itself.
      st->count(&LoopbackServer::State::gone);
      co_return;
    }
    case Behaviour::Close: {
      co_await socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      // Only the sending side is shut: the client sees the end of the stream, while drain can
      // still read and notice when it leaves.
      socket.shutdown(tcp::socket::shutdown_send, ec);
      break;
    }
    case Behaviour::Http: {
      std::string request;
      // The blank line that ends the headers may be split between two reads, so the search covers
      // all that has come so far.
      while (request.find("\r\n\r\n") == std::string::npos && !ec) {
        const std::size_t n =
            co_await socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        request.append(buf, n);
        // A TLS hello is no HTTP request; answer it as a web server does.
        if (!request.empty() && request[0] == '\x16') break;
      }
      const std::string answer = http_answer(request.starts_with("\x16") ? 400 : st->status);
      co_await asio::async_write(socket, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
      socket.shutdown(tcp::socket::shutdown_send, ec);
      break;
    }
  }
  co_await drain(st, socket);
}

asio::awaitable<void> accept_loop(LoopbackServer::State* st) {
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await st->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Counted before serve is spawned, so a connection is never counted as gone before it is
    // counted as accepted.
    st->count(&LoopbackServer::State::accepted);
    asio::co_spawn(st->ioc, serve(st, std::move(socket)), asio::detached);
  }
}

}  // namespace

// Port 0 lets the system choose a free port; its number is read before the acceptor closes on
// return.
std::uint16_t closed_port() {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// Opening fails without IPv6 and binding fails without the address; both report through ec rather
// than throw.
bool ipv6_loopback_available() {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc);
  error_code ec;
  acceptor.open(tcp::v6(), ec);
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::make_address("::1"), 0), ec);
  return !ec;
}

std::unique_ptr<LoopbackServer> LoopbackServer::start(Behaviour behaviour, unsigned http_status,
                                                      const std::string& address) {
  auto st = std::make_unique<State>();
  st->behaviour = behaviour;
  st->status = http_status;
  // No thread runs yet, so giving up here leaves nothing to stop or join.
  if (!listen_on(st->acceptor, address)) return nullptr;
  // Spawned before the thread calls run, which would return at once if it found no work.
  asio::co_spawn(st->ioc, accept_loop(st.get()), asio::detached);
  // The raw pointer stays valid when st is moved below, since only the ownership of the State
  // moves.
  st->thread = std::thread([raw = st.get()] { raw->ioc.run(); });
  std::unique_ptr<LoopbackServer> server(new LoopbackServer());
  server->state_ = std::move(st);
  return server;
}

LoopbackServer::~LoopbackServer() {
  // Stopping makes run return even with connections open; the join must then finish before the
  // State goes, because the coroutines use it.
  state_->ioc.stop();
  state_->thread.join();
}

std::uint16_t LoopbackServer::port() const {
  return state_->acceptor.local_endpoint().port();
}

std::size_t LoopbackServer::accepted() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

std::size_t LoopbackServer::client_gone() const {
  std::lock_guard lock(state_->mutex);
  return state_->gone;
}

bool LoopbackServer::wait_accepted(std::size_t count, std::chrono::milliseconds timeout) const {
  return state_->wait(&State::accepted, count, timeout);
}

bool LoopbackServer::wait_client_gone(std::size_t count, std::chrono::milliseconds timeout) const {
  return state_->wait(&State::gone, count, timeout);
}

}  // namespace vl_test
