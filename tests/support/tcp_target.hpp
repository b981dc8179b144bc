// A TCP service on loopback for tunnel tests, serving one connection on its own thread:
// Echo sends back what it reads and closes when asked; Stall accepts and never reads; Flood
// sends without pause for as long as the connection lasts.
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
  enum class Mode { Echo, Stall, Flood };
  explicit TcpTarget(Mode mode) : mode_(mode), acceptor_(ioc_) {
    if (!vl_test::listen_on(acceptor_, "127.0.0.1")) throw std::runtime_error("cannot listen");
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  // On a given loopback address and port; throws when it cannot be bound.
  TcpTarget(Mode mode, const std::string& address, std::uint16_t port) : mode_(mode), acceptor_(ioc_) {
    const boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address(address), port);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = port;
    thread_ = std::thread([this] { serve(); });
  }
  // Flood mode: bytes sent so far.
  std::size_t sent() const { return sent_; }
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
    } else if (mode_ == Mode::Flood) {
      const std::array<char, 65536> buf{};
      while (!stop_) {
        const std::size_t n = peer.write_some(boost::asio::buffer(buf), ec);
        if (ec) break;
        sent_ += n;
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
  std::atomic<std::size_t> sent_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  boost::asio::ip::tcp::socket* peer_ = nullptr;
  bool client_gone_ = false;
  std::thread thread_;
};

}  // namespace vl_test
