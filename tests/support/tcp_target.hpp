// A TCP service on 127.0.0.1 for tunnel tests, serving one connection on its own thread:
// Echo sends back what it reads and closes when asked; Stall accepts and never reads.
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/async.hpp"

namespace vl_test {

class TcpTarget {
 public:
  enum class Mode { Echo, Stall };
  explicit TcpTarget(Mode mode) : mode_(mode), acceptor_(ioc_) {
    if (!vl_test::listen_on(acceptor_, "127.0.0.1")) throw std::runtime_error("cannot listen");
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~TcpTarget() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      if (peer_) ::shutdown(peer_->native_handle(), SHUT_RDWR);
    }
    changed_.notify_all();
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // Echo mode: closes the connection after `bytes` have been echoed.
  void close_after(std::size_t bytes) { close_after_ = bytes; }
  bool wait_client_gone() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return client_gone_; });
  }

 private:
  void serve() {
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket peer(ioc_);
    acceptor_.accept(peer, ec);
    if (ec || stop_) return;
    {
      std::lock_guard lock(mutex_);
      peer_ = &peer;
    }
    if (mode_ == Mode::Echo) {
      std::array<char, 4096> buf{};
      std::size_t echoed = 0;
      for (;;) {
        const std::size_t n = peer.read_some(boost::asio::buffer(buf), ec);
        if (ec) break;
        boost::asio::write(peer, boost::asio::buffer(buf.data(), n), ec);
        echoed += n;
        if (ec || echoed >= close_after_) break;
      }
    } else {
      // Never reads: holds the connection until the test ends.
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stop_.load(); });
    }
    {
      std::lock_guard lock(mutex_);
      client_gone_ = true;
      peer_ = nullptr;
    }
    changed_.notify_all();
  }

  Mode mode_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> close_after_{SIZE_MAX};
  std::mutex mutex_;
  std::condition_variable changed_;
  boost::asio::ip::tcp::socket* peer_ = nullptr;
  bool client_gone_ = false;
  std::thread thread_;
};

}  // namespace vl_test
